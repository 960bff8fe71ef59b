// The host table: one page at a time from GET /api/fleet/hosts, in the
// service's own order, paged forward by its cursor and back by the cursors
// already seen. The page never asks for more than one page of hosts.

import { get, query } from './api.js';
import { h, figure, numberFmt, showError, timeEl } from './format.js';

const byId = (id) => document.getElementById(id);

export const state = {
  filters: {},
  limit: 50,
  cursors: [undefined], // cursors[i]: where page i starts
  page: 0,
  next: undefined,
  matched: undefined,   // hosts the filters select, from /api/fleet/count
  hosts: [],
};

let seq = 0; // answers to older requests are dropped

export function setFilters(filters) {
  state.filters = filters;
  state.cursors = [undefined];
  state.page = 0;
}

export async function loadPage() {
  const mine = ++seq;
  const params = { ...state.filters, limit: state.limit, cursor: state.cursors[state.page] };
  const table = byId('host-rows');
  table.closest('table').setAttribute('aria-busy', 'true');
  try {
    const [page, count] = await Promise.all([
      get(`/api/fleet/hosts${query(params)}`),
      get(`/api/fleet/count${query(state.filters)}`).catch((e) => ({ error: e })),
    ]);
    if (mine !== seq) return;
    state.hosts = page.body.hosts || [];
    state.next = page.body.next;
    state.matched = count.error ? undefined : count.body.hosts;
    if (state.hosts.length === 0 && state.page > 0) {
      // The page emptied under us (hosts changed): start over.
      setFilters(state.filters);
      return loadPage();
    }
    render();
    showError(byId('hosts-error'), count.error || null);
  } catch (e) {
    if (mine !== seq) return;
    // Rows of another filter would pass for this one's: show none.
    state.hosts = [];
    state.next = undefined;
    state.matched = undefined;
    render('No hosts: the service refused the request (see above).');
    showError(byId('hosts-error'), e);
  } finally {
    if (mine === seq) table.closest('table').removeAttribute('aria-busy');
  }
}

export function nextPage() {
  if (!state.next) return;
  state.cursors[state.page + 1] = state.next;
  state.page += 1;
  return loadPage();
}

export function prevPage() {
  if (state.page === 0) return;
  state.page -= 1;
  return loadPage();
}

const hi = (v, limit) => (typeof v === 'number' && v >= limit ? 'num high' : 'num');

// A badge for a reboot still to come: "reboot in 2 h", the time on hover.
function rebootSoon(iso) {
  if (!iso || Date.parse(iso) <= Date.now()) return null;
  const t = timeEl(iso, 'relative', 'reboot ');
  t.classList.add('badge');
  return [' ', t];
}

function row(host) {
  const id = host.identity || {};
  const bind = host.binding || {};
  const ver = host.version || {};
  const hl = host.health || {};
  const des = host.desired || {};
  const serial = id.cert_serial || '';
  const image = ver.image_version || '';
  const target = des.target_version || '';
  const drifted = target !== '' && target !== image;

  const stateCell = h('td', { class: 'state' },
    h('span', { class: host.online ? 'badge ok' : 'badge bad' }, host.online ? 'online' : 'offline'), ' ',
    timeEl(host.last_seen, 'relative', 'last seen '),
    des.drain ? [' ', h('span', { class: 'badge' }, 'draining')] : null,
    rebootSoon(des.reboot_at));
  const targetCell = h('td', {},
    target === '' ? h('span', { class: 'muted' }, '–') : target,
    drifted ? [' ', h('span', { class: 'badge warn drift', title: `drifted: runs ${image || 'no reported version'}, target ${target}` },
      '⚠ drift')] : null);
  return h('tr', { dataset: { serial } },
    h('th', { scope: 'row' }, h('button', { type: 'button', class: 'link serial', dataset: { open: serial } }, serial)),
    h('td', {}, id.starship_name || ''),
    h('td', {}, bind.location || ''),
    stateCell,
    h('td', {}, image || h('span', { class: 'muted' }, '–')),
    targetCell,
    h('td', { class: hi(hl.load_avg, 4) }, figure(hl.load_avg, '', 2)),
    h('td', { class: hi(hl.cpu_pct, 90) }, figure(hl.cpu_pct, ' %')),
    h('td', { class: hi(hl.temp_c, 80) }, figure(hl.temp_c, ' °C')),
    h('td', { class: hi(hl.mem_used_pct, 90) }, figure(hl.mem_used_pct, ' %')),
    h('td', { class: hi(hl.tmpfs_used_pct, 90) }, figure(hl.tmpfs_used_pct, ' %')),
    h('td', {}, hl.kiosk_active ? h('span', { class: 'badge ok' }, 'active') : h('span', { class: 'badge bad' }, 'inactive')));
}

function render(empty = 'No host matches these filters.') {
  const rows = state.hosts.map(row);
  if (rows.length === 0) rows.push(h('tr', {}, h('td', { colspan: 12, class: 'muted empty' }, empty)));
  // A refresh must not take the focus from a keyboard user: it moves to the
  // same host's new button, or to the table when the host left the page.
  const body = byId('host-rows');
  const focused = body.contains(document.activeElement) ? document.activeElement.dataset.open : undefined;
  body.replaceChildren(...rows);
  if (focused !== undefined) {
    (body.querySelector(`button[data-open="${CSS.escape(focused)}"]`) || document.querySelector('.table-wrap')).focus();
  }
  const from = state.page * state.limit;
  const pages = state.matched === undefined ? undefined : Math.max(1, Math.ceil(state.matched / state.limit));
  byId('page-info').textContent = state.hosts.length === 0 ? '' :
    `Hosts ${numberFmt.format(from + 1)}–${numberFmt.format(from + state.hosts.length)}` +
    (state.matched === undefined ? '' : ` of ${numberFmt.format(state.matched)}`) +
    (pages === undefined ? '' : ` · page ${numberFmt.format(state.page + 1)} of ${numberFmt.format(pages)}`);
  byId('match-count').textContent = state.matched === undefined ? '' :
    `${numberFmt.format(state.matched)} ${state.matched === 1 ? 'host matches' : 'hosts match'}`;
  byId('prev-page').disabled = state.page === 0;
  byId('next-page').disabled = !state.next;
}

// Puts a changed host into the row that shows it, if any.
export function updateRow(host) {
  const serial = host?.identity?.cert_serial;
  const i = state.hosts.findIndex((x) => x.identity?.cert_serial === serial);
  if (i < 0) return;
  state.hosts[i] = host;
  const old = byId('host-rows').querySelector(`tr[data-serial="${CSS.escape(serial)}"]`);
  if (old) old.replaceWith(row(host));
}
