// The korvane binary under test: started on a free loopback port with its
// own inventory, in the lab mode or with mutual TLS, and stopped by its pid.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { korvaneBin, tempDir } from './paths.mjs';

// Sanitizer builds slow start-up down a lot.
const START_TIMEOUT_MS = 30000;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts the service on `inventory` (a path, or an object of host records
// written there first). `tls`: {cert, key, ca} for mutual TLS, else lab mode.
export async function startService({ hosts, env = {}, tls = null, name = 'svc' } = {}) {
  const dir = tempDir(name);
  const inventory = path.join(dir, 'inventory.json');
  if (hosts) fs.writeFileSync(inventory, typeof hosts === 'string' ? hosts : JSON.stringify(hosts));
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const childEnv = {
      PATH: process.env.PATH,
      KORVANE_ADMIN_ADDR: `127.0.0.1:${port}`,
      KORVANE_INVENTORY: inventory,
      ...(tls ? { KORVANE_ADMIN_CERT: tls.cert, KORVANE_ADMIN_KEY: tls.key, KORVANE_ADMIN_CLIENT_CA: tls.ca }
        : { KORVANE_ADMIN_INSECURE: 'true' }),
      ...env,
    };
    for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[k]) childEnv[k] = process.env[k];
    }
    const proc = spawn(korvaneBin, [], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    proc.stderr.on('data', (d) => { log += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    let up;
    try {
      up = await Promise.race([waitForPort(port, START_TIMEOUT_MS).then(() => true), exited.then(() => false)]);
    } catch (e) {
      proc.kill('SIGKILL');
      throw new Error(`korvane did not start: ${e.message}\n${log}`);
    }
    if (!up) {
      // Another process took the port between the probe and the bind.
      if (attempt < 3 && /address already in use/i.test(log)) continue;
      throw new Error(`korvane did not start:\n${log}`);
    }
    const scheme = tls ? 'https' : 'http';
    return {
      port,
      dir,
      inventory,
      origin: `${scheme}://127.0.0.1:${port}`,
      url: (p) => `${scheme}://127.0.0.1:${port}${p}`,
      log: () => log,
      async stop() {
        if (proc.exitCode !== null || proc.signalCode !== null) return;
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      },
    };
  }
}

// Resolves once the port accepts a connection.
async function waitForPort(port, timeoutMs) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(true); });
      sock.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`port ${port} did not open within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
