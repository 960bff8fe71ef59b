// The summary: tiles of counts and hosts per image version, from
// GET /api/fleet.

import { get } from './api.js';
import { h, numberFmt, compareVersions, showError } from './format.js';

const byId = (id) => document.getElementById(id);

// What selecting a tile filters the table to.
export const TILE_FILTERS = {
  hosts: {},
  online: { online: 'true' },
  offline: { online: 'false' },
  drifted: { drifted: 'true' },
  draining: { draining: 'true' },
};

export async function loadSummary() {
  try {
    const { body } = await get('/api/fleet');
    render(body);
    showError(byId('global-error'), null);
    return body;
  } catch (e) {
    showError(byId('global-error'), e);
    return null;
  }
}

function render(s) {
  for (const tile of document.querySelectorAll('[data-tile]')) {
    const n = s[tile.dataset.tile];
    tile.querySelector('.n').textContent = typeof n === 'number' ? numberFmt.format(n) : '–';
  }
  byId('summary-at').replaceChildren(new Date().toLocaleTimeString());
  renderChart(s.versions || {}, s.targets || {});
  const known = new Set([...Object.keys(s.versions || {}), ...Object.keys(s.targets || {})]);
  byId('known-versions').replaceChildren(
    ...[...known].filter((v) => v !== '').sort(compareVersions).reverse().map((v) => h('option', { value: v })));
}

// One row per version, newest first: a bar of the hosts running it and one
// of the hosts whose target it is, both against the largest count.
function renderChart(versions, targets) {
  const keys = [...new Set([...Object.keys(versions), ...Object.keys(targets)])];
  keys.sort((a, b) => (a === '' ? 1 : b === '' ? -1 : compareVersions(b, a)));
  const max = Math.max(1, ...keys.map((k) => Math.max(versions[k] || 0, targets[k] || 0)));
  const bar = (n, kind) => {
    const fill = h('span', { class: `bar ${kind}` });
    fill.style.width = `${(100 * n) / max}%`; // CSSOM: allowed by the page's policy
    return h('td', {}, h('span', { class: 'bar-track', 'aria-hidden': 'true' }, fill),
      h('span', { class: 'bar-n' }, numberFmt.format(n)));
  };
  const rows = keys.map((k) => {
    const label = k === '' ? h('span', { class: 'muted', title: 'no version reported, or no target set' }, 'none')
      : h('button', { type: 'button', class: 'link', dataset: { version: k },
                      title: `Show the hosts running ${k}` }, k);
    return h('tr', {}, h('th', { scope: 'row' }, label), bar(versions[k] || 0, 'running'),
      bar(targets[k] || 0, 'target'));
  });
  if (rows.length === 0) rows.push(h('tr', {}, h('td', { colspan: 3, class: 'muted' }, 'No hosts yet.')));
  byId('chart').replaceChildren(...rows);
}
