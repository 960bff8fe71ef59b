// Talking to the service: every call goes to the origin the page came from,
// and every error the service answers reaches the caller as its own text.

// An answer that was not a success, or a request that got no answer.
export class ApiError extends Error {
  constructor(status, message, body = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status; // 0: no answer at all
    this.body = body;
  }
}

// Sends one request; resolves to {status, headers, body} for 2xx and 304,
// and rejects with an ApiError carrying the service's `error` text (or the
// status line when the answer has none) for anything else.
export async function request(method, path, { body, headers = {}, signal } = {}) {
  const init = { method, headers: { Accept: 'application/json', ...headers }, signal,
                 credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, `the service did not answer (${e.message})`);
  }
  const text = res.status === 304 ? '' : await res.text();
  let json = null;
  if (text !== '') {
    try { json = JSON.parse(text); } catch { /* not JSON: shown as text below */ }
  }
  if ((res.status >= 200 && res.status < 300) || res.status === 304) {
    return { status: res.status, headers: res.headers, body: json };
  }
  let message;
  if (json && typeof json.error === 'string') message = json.error;
  else message = `${res.status} ${res.statusText}${text ? `: ${text.trim().slice(0, 200)}` : ''}`;
  throw new ApiError(res.status, message, json);
}

export const get = (path, opts) => request('GET', path, opts);

// A query string from an object, leaving out unset members.
export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

export const hostPath = (serial) => `/api/hosts/${encodeURIComponent(serial)}`;
