// The host panel: the whole record with its ETag, the form that sets its
// desired state (sent with If-Match, so a change made meanwhile by someone
// else is never overwritten unseen), and its change history.

import { ApiError, get, hostPath, query, request } from './api.js';
import { fromLocalInput, h, isNever, showError, timeEl, toLocalInput, utcText, zoneName } from './format.js';

const byId = (id) => document.getElementById(id);

const panel = {
  serial: null,
  host: null,
  etag: null,
  historyNext: undefined,
  opener: null,
  onChanged: () => {},
};

export function initPanel({ onChanged }) {
  panel.onChanged = onChanged;
  const dlg = byId('panel');
  dlg.addEventListener('close', () => {
    // Back to where one was: the row's button, which a refresh of the table
    // may have replaced by a new one, or the table when the host left it.
    const serial = panel.serial;
    panel.serial = null;
    let target = panel.opener;
    if (!target?.isConnected && serial) target = document.querySelector(`button[data-open="${CSS.escape(serial)}"]`);
    if (!target?.isConnected) target = document.querySelector('.table-wrap');
    target?.focus?.();
  });
  byId('desired-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    save();
  });
  const reboot = byId('desired-form').elements.reboot_at;
  reboot.addEventListener('input', () => previewReboot(reboot, byId('reboot-preview')));
  byId('reboot-clear').addEventListener('click', () => {
    reboot.value = '';
    previewReboot(reboot, byId('reboot-preview'));
  });
  byId('conflict-reload').addEventListener('click', () => reload());
  byId('conflict-keep').addEventListener('click', () => {
    byId('conflict').hidden = true;
    byId('desired-status').textContent = 'Your edits are kept: saving now replaces the newer change.';
  });
  byId('history-more').addEventListener('click', () => loadHistory(true));
  for (const el of document.querySelectorAll('.tzname')) el.textContent = zoneName();
}

export function previewReboot(input, out) {
  const sent = fromLocalInput(input.value);
  out.textContent = sent ? `Sent as ${sent} (${utcText(new Date(sent))})` : 'No reboot planned.';
}

export async function openHost(serial, opener = document.activeElement) {
  panel.serial = serial;
  panel.opener = opener;
  panel.host = null;
  panel.etag = null;
  byId('panel-title').textContent = serial;
  byId('panel-etag').textContent = '…';
  byId('conflict').hidden = true;
  byId('desired-status').textContent = '';
  byId('record').replaceChildren(h('p', { class: 'muted' }, 'Loading…'));
  byId('history').replaceChildren();
  showError(byId('panel-error'), null);
  const dlg = byId('panel');
  if (!dlg.open) dlg.showModal();
  await Promise.all([reload(), loadHistory(false)]);
}

// Fetches the record and its ETag, and shows both in the panel and form.
async function reload() {
  const serial = panel.serial;
  try {
    const res = await get(hostPath(serial));
    if (serial !== panel.serial) return;
    show(res.body, res.headers.get('ETag'));
    byId('conflict').hidden = true;
    showError(byId('panel-error'), null);
  } catch (e) {
    showError(byId('panel-error'), e);
  }
}

function show(host, etag) {
  panel.host = host;
  panel.etag = etag;
  byId('panel-etag').textContent = etag || 'none';
  const name = host?.identity?.starship_name;
  byId('panel-title').textContent = name ? `${panel.serial} · ${name}` : panel.serial;
  fillForm(host?.desired || {});
  byId('record').replaceChildren(recordView(host));
}

function fillForm(d) {
  const f = byId('desired-form').elements;
  f.target_version.value = d.target_version || '';
  f.kiosk_url.value = d.kiosk_url || '';
  f.reboot_at.value = toLocalInput(d.reboot_at);
  f.drain.checked = !!d.drain;
  previewReboot(f.reboot_at, byId('reboot-preview'));
  const stamp = byId('desired-stamp');
  stamp.replaceChildren(...(d.updated_by
    ? ['Last set by ', h('strong', {}, d.updated_by), ' ', timeEl(d.updated_at, 'relative'), ' (', timeEl(d.updated_at), ')']
    : ['Never set.']));
}

// The desired state the form holds, in the record's JSON form.
export function desiredFromForm(form) {
  const f = form.elements;
  const d = {};
  const target = f.target_version.value.trim();
  const url = f.kiosk_url.value.trim();
  if (target) d.target_version = target;
  if (url) d.kiosk_url = url;
  if (f.reboot_at.value) {
    const at = fromLocalInput(f.reboot_at.value);
    if (!at) throw new ApiError(0, `reboot time: cannot read “${f.reboot_at.value}”`);
    d.reboot_at = at;
  }
  if (f.drain.checked) d.drain = true;
  return d;
}

async function save() {
  const serial = panel.serial;
  const status = byId('desired-status');
  const button = byId('desired-form').querySelector('button[type=submit]');
  showError(byId('panel-error'), null);
  let body;
  try {
    body = desiredFromForm(byId('desired-form'));
  } catch (e) {
    return showError(byId('panel-error'), e);
  }
  button.disabled = true;
  status.textContent = 'Saving…';
  try {
    const headers = panel.etag ? { 'If-Match': panel.etag } : {};
    const res = await request('PUT', `${hostPath(serial)}/desired`, { body, headers });
    status.textContent = 'Saved.';
    // The answer is the updated record; its tag comes with a fresh GET.
    const tag = res.headers.get('ETag');
    if (tag) show(res.body, tag);
    else await reload();
    loadHistory(false);
    panel.onChanged(res.body);
  } catch (e) {
    status.textContent = '';
    if (e.status === 412) await conflict();
    else showError(byId('panel-error'), e);
  } finally {
    button.disabled = false;
  }
}

// Someone changed the host since the panel loaded it: say who and what,
// and offer to load their version. The form keeps what was typed.
async function conflict() {
  const serial = panel.serial;
  const text = byId('conflict-text');
  let current;
  try {
    current = await get(hostPath(serial));
  } catch (e) {
    text.textContent = 'Not saved: the host changed since you opened it, and it could not be fetched again.';
    byId('conflict').hidden = false;
    return showError(byId('panel-error'), e);
  }
  const d = current.body?.desired || {};
  panel.etag = current.headers.get('ETag');
  panel.host = current.body;
  byId('panel-etag').textContent = panel.etag || 'none';
  const parts = ['Not saved: ', h('strong', {}, d.updated_by || 'someone'), ' changed this host '];
  if (!isNever(d.updated_at)) parts.push(timeEl(d.updated_at, 'relative'), ' (', timeEl(d.updated_at), ')');
  else parts.push('meanwhile');
  parts.push('. Their desired state: ', describeDesired(d), '.');
  text.replaceChildren(...parts);
  byId('conflict').hidden = false;
  byId('conflict-reload').focus();
  loadHistory(false);
}

export function describeDesired(d) {
  if (!d) return 'none';
  const parts = [
    `target ${d.target_version || 'none'}`,
    `kiosk URL ${d.kiosk_url || 'none'}`,
    d.reboot_at ? `reboot ${new Date(d.reboot_at).toLocaleString()}` : 'no reboot',
    d.drain ? 'drained' : 'not drained',
  ];
  return parts.join(', ');
}

// --- The record -------------------------------------------------------------

const SECTIONS = ['identity', 'binding', 'enrolled', 'version', 'health', 'usage', 'desired'];
const TIME_KEYS = new Set(['at', 'reboot_at', 'updated_at', 'first_seen', 'last_seen']);

function valueView(key, v) {
  if (TIME_KEYS.has(key)) return timeEl(v);
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
  if (v === null || v === undefined) return '–';
  return String(v);
}

function recordView(host) {
  if (!host) return h('p', { class: 'muted' }, 'This entry holds no record.');
  const sections = SECTIONS.map((name) => {
    const sub = host[name] || {};
    const keys = Object.keys(sub);
    return h('section', { class: 'rec' }, h('h3', {}, name),
      keys.length === 0 ? h('p', { class: 'muted' }, 'nothing reported')
        : h('dl', {}, keys.map((k) => [h('dt', {}, k.replaceAll('_', ' ')), h('dd', {}, valueView(k, sub[k]))])));
  });
  const seen = h('section', { class: 'rec' }, h('h3', {}, 'seen'), h('dl', {},
    h('dt', {}, 'online'), h('dd', {}, host.online ? 'yes' : 'no'),
    h('dt', {}, 'first seen'), h('dd', {}, timeEl(host.first_seen)),
    h('dt', {}, 'last seen'), h('dd', {}, timeEl(host.last_seen), ' · ', timeEl(host.last_seen, 'relative'))));
  return h('div', {}, h('div', { class: 'record' }, sections, seen),
    h('details', {}, h('summary', {}, 'The record as JSON'), h('pre', { class: 'json' }, JSON.stringify(host, null, 2))));
}

// --- History -----------------------------------------------------------------

const DESIRED_KEYS = ['target_version', 'kiosk_url', 'reboot_at', 'drain'];

// A desired-state member as a comparable and as shown: drain on or off,
// a reboot as the instant, texts as they are ("none" when empty).
function norm(k, v) {
  if (k === 'drain') return !!v;
  if (k === 'reboot_at') return v ? Date.parse(v) : null;
  return v || '';
}
function shown(k, v) {
  if (k === 'drain') return v ? 'on' : 'off';
  if (!v) return 'none';
  if (k === 'reboot_at') return timeEl(v);
  return String(v);
}

function change(before, after) {
  if (!before && after) return [h('span', {}, 'added: '), describeDesired(after)];
  if (!after) return [];
  const diffs = [];
  for (const k of DESIRED_KEYS) {
    if (norm(k, before?.[k]) === norm(k, after[k])) continue;
    diffs.push(h('li', {}, h('span', { class: 'k' }, k.replaceAll('_', ' ')), ' ', shown(k, before?.[k]),
      ' → ', h('strong', {}, shown(k, after[k]))));
  }
  return diffs.length ? h('ul', { class: 'diff' }, diffs) : h('span', { class: 'muted' }, 'the same desired state again');
}

function entryView(e) {
  const head = [timeEl(e.at), ' · ', h('strong', {}, e.by || 'unknown'), ' · ', e.action];
  if (e.batch) head.push(' · ', h('span', { class: 'badge', title: `batch ${e.batch}` }, 'bulk'));
  if (e.applied === false) head.push(' ', h('span', { class: 'badge bad' }, 'not applied'));
  if (e.peer) head.push(h('span', { class: 'muted small' }, ` from ${e.peer}`));
  const body = e.action === 'not_applied'
    ? h('p', { class: 'muted' }, `Entry ${e.ref} did not take effect: ${e.reason || 'no reason given'}.`)
    : change(e.before, e.after);
  return h('li', {}, h('div', { class: 'hist-head' }, head), body);
}

async function loadHistory(more) {
  const serial = panel.serial;
  const list = byId('history');
  const button = byId('history-more');
  try {
    const params = { limit: 20, cursor: more ? panel.historyNext : undefined };
    const res = await get(`${hostPath(serial)}/activity${query(params)}`);
    if (serial !== panel.serial) return;
    const items = (res.body.activity || []).map(entryView);
    if (!more) list.replaceChildren(...items);
    else list.append(...items);
    if (!more && items.length === 0) list.append(h('li', { class: 'muted' }, 'No changes recorded.'));
    panel.historyNext = res.body.next;
    button.hidden = !res.body.next;
    showError(byId('history-error'), null);
  } catch (e) {
    showError(byId('history-error'), e);
  }
}

export const currentSerial = () => panel.serial;
