// The fleet view's entry point: who is signed in, the summary, the host
// table and its filters, and the dialogs, wired together.

import { get } from './api.js';
import { showError } from './format.js';
import { fromAddress, readForm, toAddress, writeForm } from './filters.js';
import { loadPage, nextPage, prevPage, setFilters, state } from './hosts.js';
import { initPanel, openHost } from './panel.js';
import { initRollout, openRollout } from './rollout.js';
import { TILE_FILTERS, loadSummary } from './summary.js';

const byId = (id) => document.getElementById(id);
const REFRESH_MS = 30000;

function applyFilters(filters) {
  writeForm(byId('filters'), filters);
  toAddress(filters);
  setFilters(filters);
  return loadPage();
}

// After a change: the counts, the table's current page and its count.
function refresh() {
  return Promise.all([loadSummary(), loadPage()]);
}

let toastTimer;
function toast(text) {
  const el = byId('toast');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 6000);
}

async function whoami() {
  try {
    const { body } = await get('/api/whoami');
    byId('whoami').textContent = body.name;
  } catch (e) {
    byId('whoami').textContent = 'unknown';
    showError(byId('global-error'), e);
  }
}

function init() {
  byId('lab').hidden = location.protocol !== 'http:';
  const filtersForm = byId('filters');
  filtersForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (!filtersForm.reportValidity()) return;
    applyFilters(readForm(filtersForm));
  });
  byId('clear-filters').addEventListener('click', () => applyFilters({}));
  byId('tiles').addEventListener('click', (ev) => {
    const tile = ev.target.closest('button[data-tile]');
    if (tile && TILE_FILTERS[tile.dataset.tile]) applyFilters({ ...TILE_FILTERS[tile.dataset.tile] });
  });
  byId('chart').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-version]');
    if (b) applyFilters({ version: b.dataset.version });
  });
  byId('refresh').addEventListener('click', refresh);
  byId('prev-page').addEventListener('click', prevPage);
  byId('next-page').addEventListener('click', nextPage);
  byId('page-size').value = String(state.limit);
  byId('page-size').addEventListener('change', (ev) => {
    state.limit = Number(ev.target.value);
    setFilters(state.filters);
    loadPage();
  });
  byId('host-rows').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-open]');
    if (b) openHost(b.dataset.open, b);
  });
  byId('rollout-open').addEventListener('click', () => openRollout(state.filters));
  for (const dlg of document.querySelectorAll('dialog')) {
    dlg.addEventListener('click', (ev) => {
      if (ev.target.closest('[data-close]')) dlg.close();
    });
  }
  initPanel({ onChanged: () => refresh() });
  initRollout({ done: (text) => { toast(text); refresh(); } });

  const filters = fromAddress();
  writeForm(filtersForm, filters);
  setFilters(filters);
  whoami();
  refresh();

  // Keeps the counts and the page current while nobody is editing.
  setInterval(() => {
    if (document.visibilityState === 'visible' && !document.querySelector('dialog[open]')) refresh();
  }, REFRESH_MS);
}

init();
