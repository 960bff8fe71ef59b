// Headless Chromium for the tests: found on PATH (or named by CHROMIUM),
// started with a new, empty profile and only the flags below, so that it
// talks to nothing but the service under test.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { outDir, tempDir } from './paths.mjs';

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    for (const dir of (process.env.PATH || '').split(':')) {
      const p = path.join(dir || '.', name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error('chromium not found: install the chromium package (scripts/install-deps.sh) or set CHROMIUM');
}

// Starts the browser. `home` holds the NSS database Chromium takes client
// certificates and trusted CAs from ($HOME/.pki/nssdb); `preferences` is
// written as the new profile's preferences; `tz` sets the zone the page
// sees its local time in.
export async function launch({ home, preferences, tz = 'UTC', width = 1280, height = 900 } = {}) {
  const profile = tempDir('profile');
  if (preferences) {
    fs.mkdirSync(path.join(profile, 'Default'));
    fs.writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify(preferences));
  }
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
    '--password-store=basic', '--disable-extensions', '--hide-scrollbars', '--mute-audio',
    `--window-size=${width},${height}`,
  ];
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: findChromium(),
    ignoreDefaultArgs: true,
    args,
    pipe: true,
    defaultViewport: { width, height },
    env: { ...process.env, HOME: home || profile, TZ: tz },
    protocolTimeout: 60000,
  });
  return browser;
}

// A page that fails the test on script errors and policy violations, and
// keeps what the page fetched, for the checks on its requests.
export async function watchedPage(browser) {
  const page = await browser.newPage();
  const problems = [];
  const requests = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource: the server responded with a status of/.test(m.text())) {
      problems.push(`console: ${m.text()}`);
    }
  });
  page.on('request', (r) => requests.push(r.url()));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return { page, problems, requests };
}

// Saves the page as <out>/<name>.png: all of it, or what the window shows
// while a dialog is open (its backdrop covers only the window).
export async function screenshot(page, name) {
  const file = path.join(outDir, `${name}.png`);
  const dialog = await page.evaluate(() => !!document.querySelector('dialog[open]'));
  await page.screenshot({ path: file, fullPage: !dialog });
  return file;
}

// The NSS database of a browser profile's home, holding the admin's client
// certificate (PKCS#12, no password) and trusting the CA for servers.
export function nssHome(p12, caCert) {
  const home = tempDir('home');
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  execFileSync('pk12util', ['-i', p12, '-d', `sql:${db}`, '-W', ''], { stdio: 'ignore' });
  execFileSync('certutil', ['-A', '-n', 'korvane test CA', '-t', 'C,,', '-i', caCert, '-d', `sql:${db}`]);
  return home;
}

// Profile preferences that have Chromium present, without asking, the
// client certificate its issuer names, to `origin` (headless Chromium has
// no one to ask, and would wait for ever).
export function autoSelectCertificate(origin, issuerCN) {
  return {
    profile: {
      content_settings: {
        exceptions: {
          auto_select_certificate: {
            [`${origin},*`]: { setting: { filters: [{ ISSUER: { CN: issuerCN } }] } },
          },
        },
      },
    },
  };
}
