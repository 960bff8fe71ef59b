// The fleet view in the lab mode: what the first screen shows, filters and
// their place in the address, times in the administrator's zone, and a
// change of desired state from the host panel.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, screenshot } from './lib/chromium.mjs';
import { curl } from './lib/curl.mjs';
import { smallFleet } from './lib/fixture.mjs';
import { startService } from './lib/service.mjs';
import { openHost, openView, setField, tableSerials, text, waitForRows, waitForSerials } from './lib/view.mjs';

let svc;
let browser;

before(async () => {
  svc = await startService({ hosts: smallFleet(), name: 'view' });
  // A zone with summer time, so that offsets are neither zero nor fixed.
  browser = await launch({ tz: 'America/New_York' });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

const api = async (path) => (await curl(svc.url(path))).json;
const serialsOf = (page) => page.hosts.map((h) => h.identity.cert_serial);

test('the first screen: tiles, versions and the first page as the service lists it', async () => {
  const started = Date.now();
  const { page, problems, requests } = await openView(browser, svc);
  const firstScreenMs = Date.now() - started;
  await page.waitForFunction(() => document.getElementById('whoami').textContent !== '…');

  const summary = await api('/api/fleet');
  for (const tile of ['hosts', 'online', 'offline', 'drifted', 'draining', 'reboot_pending']) {
    assert.equal(await text(page, `[data-tile="${tile}"] .n`), String(summary[tile]), tile);
  }
  assert.deepEqual([summary.hosts, summary.drifted, summary.draining, summary.reboot_pending], [14, 4, 2, 1]);

  // One chart row per version running or targeted, newest first, with both counts.
  const chart = await page.$$eval('#chart tr', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim())));
  assert.deepEqual(chart, [['0.5.2', '0', '1'], ['0.5.1', '3', '2'], ['0.5.0', '6', '4'], ['0.4.2', '5', '1'], ['none', '0', '6']]);

  assert.deepEqual(await tableSerials(page), serialsOf(await api('/api/fleet/hosts?limit=50')));
  assert.equal(await text(page, '#whoami'), 'dev-insecure');
  assert.equal(await page.$eval('#lab', (el) => el.hidden), false);
  assert.equal(await text(page, '#match-count'), '14 hosts match');

  // A row tells online from offline with the time since last seen, marks
  // drift, and points out figures out of the ordinary.
  const row = (s) => page.$eval(`tr[data-serial="${s}"]`, (tr) => [...tr.children].map((c) => c.textContent.trim()));
  const k2 = await row('k0002');
  assert.equal(k2[3], 'offline last seen 9 min ago');
  assert.equal(k2[5], '0.5.0 ⚠ drift');
  assert.match(await page.$eval('tr[data-serial="k0002"] time', (t) => t.title), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(/);
  const k4 = await row('k0004');
  assert.deepEqual(k4.slice(6), ['5.10', '97 %', '86 °C', '64 %', '12 %', 'active']);
  assert.deepEqual(await page.$$eval('tr[data-serial="k0004"] td.high', (c) => c.length), 3);
  assert.equal((await row('k0006'))[11], 'inactive');
  assert.equal((await row('k0001'))[5], '0.5.0', 'a host on its target has no drift mark');

  // It never asks for the whole list, and pages are bounded.
  const apiCalls = requests.filter((u) => new URL(u).pathname.startsWith('/api/'));
  assert.ok(!apiCalls.some((u) => new URL(u).pathname === '/api/hosts'), apiCalls.join('\n'));
  for (const u of apiCalls.filter((x) => new URL(x).pathname === '/api/fleet/hosts')) {
    assert.ok(Number(new URL(u).searchParams.get('limit')) <= 200, u);
  }

  // The page's own files, all of them, stay small.
  let bytes = 0;
  for (const u of new Set(requests.filter((x) => new URL(x).pathname.startsWith('/ui/')))) {
    bytes += Buffer.byteLength((await curl(u)).body);
  }
  assert.ok(bytes > 10000 && bytes <= 200 * 1024, `${bytes} bytes`);

  await screenshot(page, 'first-screen');
  assert.deepEqual(problems, []);
  console.log(`# first screen (14 hosts, loopback): ${firstScreenMs} ms; the page's files: ${bytes} bytes`);
  await page.close();
});

test('narrow windows and 200% zoom: nothing but the host table scrolls sideways', async () => {
  const { page, problems } = await openView(browser, svc);
  // 200% zoom of a 1280 px window leaves 640 CSS pixels; a phone has 360.
  for (const width of [640, 360]) {
    await page.setViewport({ width, height: 800 });
    await page.waitForFunction((w) => innerWidth === w, {}, width);
    const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    assert.ok(scroll <= inner, `page is ${scroll} px wide in a ${inner} px window`);
    await screenshot(page, `narrow-${width}`);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('filtering to the drifted hosts, kept in the address, and errors as the service words them', async () => {
  const { page, problems } = await openView(browser, svc);
  await page.click('button[data-tile="drifted"]');
  const want = serialsOf(await api('/api/fleet/hosts?drifted=true'));
  assert.equal(want.length, 4);
  await waitForSerials(page, want);
  assert.equal(await page.$$eval('#host-rows tr', (rows) => rows.filter((r) => !r.querySelector('.drift')).length), 0);
  assert.equal(new URL(page.url()).search, '?drifted=true');
  assert.equal(await text(page, '#match-count'), '4 hosts match');

  // The address alone brings the same view back, filter form included.
  await page.reload();
  await waitForRows(page);
  assert.deepEqual(await tableSerials(page), want);
  assert.equal(await page.$eval('select[name=drifted]', (s) => s.value), 'true');

  // Several filters at once, typed into the form.
  await setField(page, 'input[name=location]', 'Lab B');
  await page.click('#filters button[type=submit]');
  await waitForSerials(page, serialsOf(await api('/api/fleet/hosts?drifted=true&location=Lab+B')));
  assert.equal(new URL(page.url()).search, '?drifted=true&location=Lab+B');

  // A value the service refuses: its own error text, not a guess.
  await setField(page, 'input[name=stale]', '15x');
  await page.click('#filters button[type=submit]');
  const refused = await api('/api/fleet/hosts?drifted=true&stale=15x&location=Lab+B');
  await page.waitForFunction(() => !document.getElementById('hosts-error').hidden);
  assert.equal(await text(page, '#hosts-error'), `${refused.error} (HTTP 400)`);
  // No rows of the filter before pass for this one's.
  assert.deepEqual(await tableSerials(page), []);
  assert.equal(await text(page, '#match-count'), '');
  await screenshot(page, 'filter-error');
  assert.deepEqual(problems, []);
  await page.close();
});

test('reboot times: the wall time in the admin\'s zone, sent with the offset in force then', async () => {
  const { page } = await openView(browser, svc);
  const cases = [
    ['2026-07-04T02:30:00', '2026-07-04T02:30:00-04:00'], // summer time
    ['2026-01-15T08:00', '2026-01-15T08:00:00-05:00'], // winter, no seconds given
    ['2026-03-08T02:30:00', '2026-03-08T03:30:00-04:00'], // skipped by the clock change: moved on
    ['2026-11-01T23:59:59', '2026-11-01T23:59:59-05:00'], // the evening after the change back
    ['', null],
  ];
  const got = await page.evaluate(async (inputs) => {
    const f = await import('/ui/format.js');
    return inputs.map((v) => f.fromLocalInput(v));
  }, cases.map(([input]) => input));
  assert.deepEqual(got, cases.map(([, sent]) => sent));
  // And back: an instant shown in the form as the admin's wall time.
  const back = await page.evaluate(async () => (await import('/ui/format.js')).toLocalInput('2026-07-04T06:30:00Z'));
  assert.equal(back, '2026-07-04T02:30:00');
  await screenshot(page, 'new-york-time');
  await page.close();
});

test('a change from the host panel: saved with If-Match, then the table and the history follow', async () => {
  const { page, problems, requests } = await openView(browser, svc, '/ui/?drifted=true');
  const serial = 'k0003';
  await openHost(page, serial);
  const before = await curl(svc.url(`/api/hosts/${serial}`));
  assert.equal(await text(page, '#panel-etag'), before.headers.etag ?? 'none');
  assert.equal(await page.$eval('#desired-form [name=target_version]', (i) => i.value), '0.5.0');

  // Target the version it runs (so it is no longer drifted), a kiosk page,
  // a reboot in the admin's local time, and drain.
  await setField(page, '#desired-form [name=target_version]', '0.4.2');
  await setField(page, '#desired-form [name=kiosk_url]', 'http://boot.lab.internal/menu/?a=1&b=<2>');
  await setField(page, '#desired-form [name=reboot_at]', '2026-07-04T02:30:00');
  await setField(page, '#desired-form [name=drain]', true);
  assert.equal(await text(page, '#reboot-preview'), 'Sent as 2026-07-04T02:30:00-04:00 (2026-07-04 06:30:00 UTC)');
  const sent = new Promise((resolve) => page.on('request', (r) => {
    if (r.method() === 'PUT') resolve(r);
  }));
  await page.click('#desired-form button[type=submit]');
  const put = await sent;
  assert.equal(put.headers()['if-match'], before.headers.etag);
  await page.waitForFunction(() => document.getElementById('desired-status').textContent === 'Saved.');

  const after = (await curl(svc.url(`/api/hosts/${serial}`))).json.desired;
  assert.deepEqual({ ...after, updated_at: undefined }, {
    target_version: '0.4.2', kiosk_url: 'http://boot.lab.internal/menu/?a=1&b=<2>',
    reboot_at: '2026-07-04T02:30:00-04:00', drain: true, updated_by: 'dev-insecure', updated_at: undefined,
  });

  // The panel shows the new record and tag; the drifted view drops the host.
  const tag = (await curl(svc.url(`/api/hosts/${serial}`))).headers.etag;
  await page.waitForFunction((t) => document.getElementById('panel-etag').textContent === t, {}, tag ?? 'none');
  await waitForSerials(page, serialsOf(await api('/api/fleet/hosts?drifted=true')));
  assert.ok(!(await tableSerials(page)).includes(serial));
  assert.equal(await text(page, '#match-count'), '3 hosts match');

  // The newest history entry is this change, by whom and what it changed.
  await page.waitForFunction(() => document.querySelector('#history li .diff'));
  const entry = await page.$eval('#history li', (li) => li.textContent.replace(/\s+/g, ' '));
  assert.match(entry, /dev-insecure · set_desired/);
  assert.match(entry, /target version 0\.5\.0 → 0\.4\.2/);
  assert.match(entry, /drain off → on/);
  assert.match(entry, /kiosk url none → http:\/\/boot\.lab\.internal\/menu\/\?a=1&b=<2>/);
  await screenshot(page, 'host-panel');

  assert.ok(!requests.some((u) => new URL(u).pathname === '/api/hosts'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('a rollout on the current filter: the count confirmed, then every selected host and no other', async () => {
  const { page, problems } = await openView(browser, svc);
  await setField(page, 'input[name=version]', '0.4.2');
  await page.click('#filters button[type=submit]');
  const selected = serialsOf(await api('/api/fleet/hosts?version=0.4.2'));
  await waitForSerials(page, selected);
  const others = (await api('/api/fleet/hosts?limit=1000')).hosts.filter((h) => h.version.image_version !== '0.4.2');

  await page.click('#rollout-open');
  await page.waitForFunction(() => /This changes/.test(document.getElementById('rollout-count').textContent));
  assert.equal(await text(page, '#rollout-count'), `This changes ${selected.length} hosts.`);
  assert.equal(await text(page, '#rollout-filter'), 'hosts running 0.4.2');
  // Some of them have a kiosk URL, a reboot or drain set: the rollout says
  // it replaces those.
  const counts = await api('/api/fleet/count?version=0.4.2');
  assert.ok(counts.kiosk_url + counts.reboot_at + counts.drain > 0);
  assert.equal(await page.$eval('#rollout-warning', (w) => w.hidden), false);
  assert.equal(await page.$eval('#rollout-confirm', (b) => b.disabled), true, 'nothing to confirm without a target');

  await page.type('#rollout-form [name=target_version]', '0.5.1');
  assert.equal(await text(page, '#rollout-confirm'), `Set 0.5.1 on ${selected.length} hosts`);
  await screenshot(page, 'rollout-confirm');
  await page.click('#rollout-confirm');
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  assert.equal(await text(page, '#toast'), `Target 0.5.1 set on ${selected.length} hosts.`);
  assert.equal(await page.$eval('#rollout', (d) => d.open), false);

  const now = await api('/api/fleet/hosts?version=0.4.2');
  assert.deepEqual(serialsOf(now), selected);
  for (const h of now.hosts) {
    assert.deepEqual(Object.keys(h.desired).sort(), ['target_version', 'updated_at', 'updated_by']);
    assert.equal(h.desired.target_version, '0.5.1');
  }
  const untouched = (await api('/api/fleet/hosts?limit=1000')).hosts.filter((h) => h.version.image_version !== '0.4.2');
  assert.deepEqual(untouched, others);

  // The page follows: every 0.4.2 host now drifts, and the summary says so.
  await page.waitForFunction((n) => document.querySelectorAll('#host-rows .drift').length === n, {}, selected.length);
  const summary = await api('/api/fleet');
  await page.waitForFunction((n) => document.querySelector('[data-tile="drifted"] .n').textContent === String(n), {}, summary.drifted);
  // Each host's history has the change as one of a batch.
  await openHost(page, selected[0]);
  await page.waitForFunction(() => document.querySelector('#history li .badge')?.textContent === 'bulk');
  await screenshot(page, 'after-rollout');
  assert.deepEqual(problems, []);
  await page.close();
});

test('by keyboard alone: open a host, save, close, and land back where one was', async () => {
  const { page, problems } = await openView(browser, svc);
  // Tab from the top of the page: the skip link first, then it jumps to the hosts.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to the hosts');
  await page.keyboard.press('Enter');
  assert.equal(new URL(page.url()).hash, '#hosts');

  await page.focus('button[data-open="k0014"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('panel').open &&
    document.getElementById('panel-etag').textContent !== '…');
  // Focus is inside the dialog, and the form is reached and sent by keys.
  assert.ok(await page.evaluate(() => document.getElementById('panel').contains(document.activeElement)));
  await page.focus('#desired-form [name=target_version]');
  await page.keyboard.type('0.5.1');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('desired-status').textContent === 'Saved.');
  assert.equal((await curl(svc.url('/api/hosts/k0014'))).json.desired.target_version, '0.5.1');

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('panel').open);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset?.open), 'k0014');
  await screenshot(page, 'keyboard');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a long history pages back by its cursor, newest first', async () => {
  const serial = 'k0012';
  for (let i = 1; i <= 25; i++) {
    const r = await curl(svc.url(`/api/hosts/${serial}/desired`), { method: 'PUT', body: { target_version: `0.9.${i}` } });
    assert.equal(r.status, 200);
  }
  const { page, problems } = await openView(browser, svc);
  await openHost(page, serial);
  const targets = () => page.$$eval('#history > li .diff strong', (s) => s.map((x) => x.textContent));
  assert.equal((await targets()).length, 20);
  assert.equal((await targets())[0], '0.9.25');
  assert.equal(await page.$eval('#history-more', (b) => b.hidden), false);
  await page.click('#history-more');
  await page.waitForFunction(() => document.querySelectorAll('#history > li').length >= 25);
  const all = await targets();
  assert.deepEqual(all.slice(0, 25), Array.from({ length: 25 }, (_, i) => `0.9.${25 - i}`));
  await screenshot(page, 'long-history');
  assert.deepEqual(problems, []);
  await page.close();
});
