// Times, numbers and small DOM helpers. Times are shown in the
// administrator's own zone, with the UTC instant on hover.

const zeroYear = 1; // 0001-01-01T00:00:00Z: the service's "never"

export const numberFmt = new Intl.NumberFormat();
const localFmt = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

export function isNever(iso) {
  if (!iso) return true;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() <= zeroYear;
}

// "2026-07-04 00:24:57 UTC"
export function utcText(date) {
  return `${date.toISOString().replace('T', ' ').replace(/\.\d+Z$|Z$/, '')} UTC`;
}

export function zoneName() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
}

// "3 min ago", "in 2 h", "just now".
export function relative(date, now = Date.now()) {
  const s = Math.round((date.getTime() - now) / 1000);
  const a = Math.abs(s);
  let text;
  if (a < 45) return 'just now';
  if (a < 2 * 3600) text = `${Math.round(a / 60)} min`;
  else if (a < 86400) text = `${Math.round(a / 3600)} h`;
  else if (a < 86400 * 60) text = `${Math.round(a / 86400)} d`;
  else text = `${Math.round(a / (86400 * 30.44))} months`;
  return s < 0 ? `${text} ago` : `in ${text}`;
}

// Element helper: h('td', {class: 'num'}, 'text', child, ...). Text is
// always set as text, never parsed as markup.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

// A <time> in local time with the UTC instant on hover; `mode` 'relative'
// shows "3 min ago" instead of the date.
export function timeEl(iso, mode = 'absolute', prefix = '') {
  if (isNever(iso)) return h('span', { class: 'muted' }, prefix ? `${prefix}never` : 'never');
  const d = new Date(iso);
  const text = mode === 'relative' ? relative(d) : localFmt.format(d);
  return h('time', { datetime: iso, title: `${utcText(d)} (${localFmt.format(d)} ${zoneName()})` }, prefix + text);
}

// The value of an <input type=datetime-local> for an instant, in local time.
export function toLocalInput(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// RFC 3339 text for a datetime-local value read as local time, with the
// zone offset in force at that instant: "2026-07-04T02:30:00+02:00". A wall
// time that does not exist (skipped by a clock change) moves forward as the
// Date object moves it; the preview shows the result.
export function fromLocalInput(value) {
  if (!value) return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(value);
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  if (Number.isNaN(d.getTime())) return null;
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const zone = off === 0 ? 'Z' : `${sign}${p(Math.floor(Math.abs(off) / 60))}:${p(Math.abs(off) % 60)}`;
  return `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}${zone}`;
}

export function showError(el, err) {
  if (!el) return;
  if (!err) {
    el.hidden = true;
    el.textContent = '';
    return;
  }
  el.textContent = err.status ? `${err.message} (HTTP ${err.status})` : err.message;
  el.hidden = false;
}

// Figures with their unit, "–" when the host did not report one.
export function figure(v, unit = '', digits = 1) {
  if (v === undefined || v === null) return '–';
  const n = Number(v);
  const text = Number.isInteger(n) ? String(n) : n.toFixed(digits);
  return `${text}${unit}`;
}

// Version labels in a natural order: 0.10.0 after 0.9.1.
export function compareVersions(a, b) {
  return a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' });
}
