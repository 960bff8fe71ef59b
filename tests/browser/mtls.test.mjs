// The view over mutual TLS, as an administrator uses it: the browser
// presents ada's admin certificate (from an NSS database, as one installed
// in a browser is), the page comes over HTTP/2, changes are recorded under
// her name, and a change grace makes with curl meanwhile is never
// overwritten unseen.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { autoSelectCertificate, launch, nssHome, screenshot } from './lib/chromium.mjs';
import { curl } from './lib/curl.mjs';
import { smallFleet } from './lib/fixture.mjs';
import { CA_CN, makePKI } from './lib/pki.mjs';
import { startService } from './lib/service.mjs';
import { openHost, openView, setField, text } from './lib/view.mjs';

let pki;
let svc;
let browser;

before(async () => {
  pki = makePKI(['ada', 'grace']);
  // The fixture and the two demo hosts, seeded at start-up.
  svc = await startService({ hosts: smallFleet(), name: 'mtls', tls: pki, env: { KORVANE_SEED: 'true' } });
  browser = await launch({
    home: nssHome(pki.admins.ada.p12, pki.ca),
    preferences: autoSelectCertificate(svc.origin, CA_CN),
  });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

// curl as grace, with her certificate.
const asGrace = (path, opts = {}) =>
  curl(svc.url(path), { ...opts, cert: pki.admins.grace.cert, key: pki.admins.grace.key, ca: pki.ca, http2: true });

test('the view over mutual TLS and HTTP/2, signed in with the browser\'s admin certificate', async () => {
  const { page, problems } = await openView(browser, svc);
  await page.waitForFunction(() => document.getElementById('whoami').textContent !== '…');
  assert.equal(await text(page, '#whoami'), 'ada');
  assert.equal(await page.$eval('#lab', (el) => el.hidden), true);
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol), 'h2');
  const protocols = await page.evaluate(() => [...new Set(performance.getEntriesByType('resource')
    .filter((e) => new URL(e.name).pathname.startsWith('/api/')).map((e) => e.nextHopProtocol))]);
  assert.deepEqual(protocols, ['h2']);
  assert.equal(await text(page, '[data-tile="hosts"] .n'), '16');
  await screenshot(page, 'mtls-first-screen');

  // A demo host's history begins with its seeding.
  await openHost(page, 'a1b2c3d4e5f60001');
  const seeded = await page.$eval('#history > li:last-child', (li) => li.textContent.replace(/\s+/g, ' '));
  assert.match(seeded, /seed · seed/);
  assert.match(seeded, /added: target 0\.5\.0, kiosk URL http:\/\/boot\.lab\.internal\/kiosk\/, no reboot, not drained/);
  await screenshot(page, 'mtls-demo-host');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a change made meanwhile by someone else: 412, who it was, reload, then saved under one\'s own name', async () => {
  const serial = 'k0009';
  const { page, problems } = await openView(browser, svc);
  await openHost(page, serial);
  const opened = await text(page, '#panel-etag');

  // Grace changes the host with curl while the panel is open.
  const theirs = await asGrace(`/api/hosts/${serial}/desired`, {
    method: 'PUT', body: { target_version: '0.6.0', kiosk_url: 'http://boot.lab.internal/grace/' },
  });
  assert.equal(theirs.status, 200);
  assert.equal(theirs.json.desired.updated_by, 'grace');

  await setField(page, '#desired-form [name=target_version]', '0.5.9');
  await page.click('#desired-form button[type=submit]');
  await page.waitForFunction(() => !document.getElementById('conflict').hidden);
  const said = await text(page, '#conflict-text');
  assert.match(said, /^Not saved: grace changed this host (just now|\d+ min ago) \(.+\)\. Their desired state: target 0\.6\.0, kiosk URL http:\/\/boot\.lab\.internal\/grace\/, no reboot, not drained\.$/);
  // Nothing of grace's change was lost, and the form still holds ada's edit.
  assert.equal((await asGrace(`/api/hosts/${serial}`)).json.desired.target_version, '0.6.0');
  assert.equal(await page.$eval('#desired-form [name=target_version]', (i) => i.value), '0.5.9');
  const current = (await asGrace(`/api/hosts/${serial}`)).headers.etag;
  assert.notEqual(current, opened);
  assert.equal(await text(page, '#panel-etag'), current);
  await page.waitForFunction(() => /grace/.test(document.querySelector('#history li')?.textContent ?? ''));
  await screenshot(page, 'conflict');

  // Reloading shows grace's state; ada's change on top of it then goes in.
  await page.click('#conflict-reload');
  await page.waitForFunction(() => document.querySelector('#desired-form [name=kiosk_url]').value === 'http://boot.lab.internal/grace/');
  assert.equal(await page.$eval('#desired-form [name=target_version]', (i) => i.value), '0.6.0');
  assert.equal(await page.$eval('#conflict', (c) => c.hidden), true);
  await setField(page, '#desired-form [name=target_version]', '0.6.1');
  await page.click('#desired-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('desired-status').textContent === 'Saved.');
  const saved = (await asGrace(`/api/hosts/${serial}`)).json.desired;
  assert.deepEqual([saved.target_version, saved.kiosk_url, saved.updated_by], ['0.6.1', 'http://boot.lab.internal/grace/', 'ada']);

  // The history has both, newest first.
  await page.waitForFunction(() => document.querySelectorAll('#history > li').length >= 2 &&
    /ada/.test(document.querySelector('#history li').textContent));
  const who = await page.$$eval('#history > li .hist-head strong', (s) => s.map((x) => x.textContent));
  assert.deepEqual(who.slice(0, 2), ['ada', 'grace']);
  assert.deepEqual(problems, []);
  await page.close();
});
