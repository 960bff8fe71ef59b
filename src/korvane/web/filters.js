// The host filters: the form, the page's address (so a filtered view can be
// bookmarked or reloaded) and the words that describe a filter.

export const FILTERS = ['online', 'drifted', 'draining', 'stale', 'version', 'target', 'location', 'q'];

// The filters the form holds; empty fields are left out ("any").
export function readForm(form) {
  const out = {};
  for (const name of FILTERS) {
    const v = form.elements[name].value.trim();
    if (v !== '') out[name] = v;
  }
  return out;
}

export function writeForm(form, filters) {
  for (const name of FILTERS) form.elements[name].value = filters[name] ?? '';
}

export function fromAddress(search = location.search) {
  const params = new URLSearchParams(search);
  const out = {};
  for (const name of FILTERS) {
    const v = params.get(name);
    if (v !== null && v !== '') out[name] = v;
  }
  return out;
}

export function toAddress(filters) {
  const params = new URLSearchParams();
  for (const name of FILTERS) if (filters[name] !== undefined) params.set(name, filters[name]);
  const s = params.toString();
  history.replaceState(null, '', s ? `?${s}` : location.pathname);
}

// The bulk change's "where": the same filters, booleans as JSON booleans.
export function toWhere(filters) {
  const where = {};
  for (const [k, v] of Object.entries(filters)) {
    where[k] = v === 'true' ? true : v === 'false' ? false : v;
  }
  return where;
}

// "offline, drifted, on version 0.5.0, matching “lab”"; "every host" when
// nothing is set.
export function describe(f) {
  const parts = [];
  const flag = (name, yes, no) => {
    if (f[name] === 'true') parts.push(yes);
    else if (f[name] === 'false') parts.push(no);
  };
  flag('online', 'online', 'offline');
  flag('drifted', 'drifted', 'on target');
  flag('draining', 'draining', 'not draining');
  if (f.stale) parts.push(`unseen for over ${f.stale}`);
  if (f.version !== undefined) parts.push(`running ${f.version}`);
  if (f.target !== undefined) parts.push(`targeted at ${f.target}`);
  if (f.location !== undefined) parts.push(`in ${f.location}`);
  if (f.q) parts.push(`matching “${f.q}”`);
  return parts.length ? `hosts ${parts.join(', ')}` : 'every host';
}
