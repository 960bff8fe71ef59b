// The rollout: one target version for every host the current filter
// selects, in one request to the bulk route. The confirmation names the
// number of hosts, and warns when the change also clears what some of them
// had set, since the bulk change replaces each host's whole desired state.

import { get, query, request } from './api.js';
import { fromLocalInput, numberFmt, showError } from './format.js';
import { describe, toWhere } from './filters.js';

const byId = (id) => document.getElementById(id);

let filters = {};
let counts = null;
let onDone = () => {};

export function initRollout({ done }) {
  onDone = done;
  const form = byId('rollout-form');
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    run();
  });
  form.elements.target_version.addEventListener('input', updateConfirm);
}

export async function openRollout(currentFilters) {
  filters = { ...currentFilters };
  counts = null;
  const form = byId('rollout-form');
  form.reset();
  byId('rollout-filter').textContent = describe(filters);
  byId('rollout-count').textContent = 'Counting the hosts…';
  byId('rollout-warning').hidden = true;
  showError(byId('rollout-error'), null);
  updateConfirm();
  const dlg = byId('rollout');
  if (!dlg.open) dlg.showModal();
  form.elements.target_version.focus();
  try {
    const res = await get(`/api/fleet/count${query(filters)}`);
    counts = res.body;
    const n = counts.hosts;
    byId('rollout-count').textContent = n === 0 ? 'The filter selects no host.'
      : `This changes ${numberFmt.format(n)} ${n === 1 ? 'host' : 'hosts'}.`;
    const set = [];
    if (counts.kiosk_url) set.push(`a kiosk URL on ${numberFmt.format(counts.kiosk_url)}`);
    if (counts.reboot_at) set.push(`a reboot time on ${numberFmt.format(counts.reboot_at)}`);
    if (counts.drain) set.push(`drain on ${numberFmt.format(counts.drain)}`);
    const warn = byId('rollout-warning');
    warn.textContent = set.length === 0 ? '' : `Some of these hosts have more set than a target: ${set.join(', ')}. ` +
      'The rollout replaces each host’s whole desired state, so what is not set below is cleared on every one of them.';
    warn.hidden = set.length === 0;
  } catch (e) {
    byId('rollout-count').textContent = '';
    showError(byId('rollout-error'), e);
  }
  updateConfirm();
}

function updateConfirm() {
  const button = byId('rollout-confirm');
  const target = byId('rollout-form').elements.target_version.value.trim();
  const n = counts?.hosts;
  button.disabled = !target || !n;
  button.textContent = n ? `Set ${target || 'the target'} on ${numberFmt.format(n)} ${n === 1 ? 'host' : 'hosts'}`
    : 'Set the target';
}

async function run() {
  const f = byId('rollout-form').elements;
  const desired = { target_version: f.target_version.value.trim() };
  if (f.kiosk_url.value.trim()) desired.kiosk_url = f.kiosk_url.value.trim();
  if (f.reboot_at.value) desired.reboot_at = fromLocalInput(f.reboot_at.value);
  if (f.drain.checked) desired.drain = true;
  const button = byId('rollout-confirm');
  button.disabled = true;
  showError(byId('rollout-error'), null);
  try {
    const res = await request('POST', '/api/fleet/desired', { body: { where: toWhere(filters), desired } });
    const updated = res.body.updated?.length ?? 0;
    byId('rollout').close();
    onDone(`Target ${desired.target_version} set on ${numberFmt.format(updated)} ${updated === 1 ? 'host' : 'hosts'}.`);
  } catch (e) {
    showError(byId('rollout-error'), e);
    updateConfirm();
  }
}
