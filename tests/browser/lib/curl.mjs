// Requests from outside the browser, made with curl as an administrator
// would make them: {status, headers (lower-case names), body, json}.
import { execFile } from 'node:child_process';

export function curl(url, { method = 'GET', body, headers = {}, cert, key, ca, http2 = false } = {}) {
  const args = ['-sS', '-i', '--max-time', '20', '-X', method, url];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  if (body !== undefined) args.push('--data-binary', typeof body === 'string' ? body : JSON.stringify(body));
  if (cert) args.push('--cert', cert, '--key', key);
  if (ca) args.push('--cacert', ca);
  if (http2) args.push('--http2');
  if (method === 'HEAD') args.splice(args.indexOf('-X'), 2, '-I');
  return new Promise((resolve, reject) => {
    execFile('curl', args, { encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`curl ${method} ${url}: ${stderr.toString() || err.message}`));
      const text = stdout.toString('utf8');
      const split = text.indexOf('\r\n\r\n');
      const head = split < 0 ? text : text.slice(0, split);
      const rest = split < 0 ? '' : text.slice(split + 4);
      const lines = head.split('\r\n');
      const status = Number(lines[0].split(' ')[1]);
      const hdrs = {};
      for (const line of lines.slice(1)) {
        const i = line.indexOf(':');
        if (i > 0) hdrs[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
      }
      let json;
      try { json = JSON.parse(rest); } catch { json = undefined; }
      resolve({ status, headers: hdrs, body: rest, json });
    });
  });
}
