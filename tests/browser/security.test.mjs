// The view's safety in a browser: the headers its files carry and what the
// browser then refuses, the revalidation by ETag, and the refusal of
// changes asked for by pages of other sites (forms, fetches, preflights).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, screenshot, watchedPage } from './lib/chromium.mjs';
import { curl } from './lib/curl.mjs';
import { smallFleet } from './lib/fixture.mjs';
import { autoPostPage, startOtherSite } from './lib/othersite.mjs';
import { startService } from './lib/service.mjs';
import { openView } from './lib/view.mjs';

const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

let svc;
let other;
let browser;

before(async () => {
  svc = await startService({ hosts: smallFleet(), name: 'security' });
  other = await startOtherSite();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await other?.close();
  await svc?.stop();
});

const desiredOf = async (serial) => (await curl(svc.url(`/api/hosts/${serial}`))).json.desired;

test('the page\'s files: one policy, no sniffing, no referrer, their own types, revalidated by ETag', async () => {
  const { page, problems } = await watchedPage(browser);
  const seen = new Map();
  page.on('response', (r) => {
    const u = new URL(r.url());
    // The first answer for each: the icon is asked for twice, the second time
    // as a revalidation.
    if (u.pathname.startsWith('/ui/') && !seen.has(u.pathname)) seen.set(u.pathname, { status: r.status(), headers: r.headers() });
  });
  await page.goto(svc.url('/ui/'));
  await page.waitForSelector('#host-rows tr[data-serial]');
  const types = { '.html': 'text/html; charset=utf-8', '/': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };
  assert.ok(seen.size >= 8, [...seen.keys()].join(' '));
  for (const [p, { status, headers }] of seen) {
    assert.equal(status, 200, p);
    assert.equal(headers['content-security-policy'], CSP, p);
    assert.equal(headers['x-content-type-options'], 'nosniff', p);
    assert.equal(headers['referrer-policy'], 'no-referrer', p);
    assert.equal(headers['content-type'], types[Object.keys(types).find((k) => p.endsWith(k))], p);
    assert.match(headers.etag, /^"[0-9a-f]{32}"$/, p);
  }

  // A second visit asks again and is told nothing changed.
  const again = new Map();
  page.removeAllListeners('response');
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/ui/')) again.set(u.pathname, r.status());
  });
  await page.reload();
  await page.waitForSelector('#host-rows tr[data-serial]');
  assert.equal(again.get('/ui/'), 304);
  assert.equal(again.get('/ui/app.js'), 304);
  const app = await curl(svc.url('/ui/app.js'), { headers: { 'If-None-Match': seen.get('/ui/app.js').headers.etag } });
  assert.deepEqual([app.status, app.body], [304, '']);
  await screenshot(page, 'revalidated');
  assert.deepEqual(problems, []);
  await page.close();
});

test('what the policy stops in the page: inline and foreign scripts, inline style, other hosts, framing', async () => {
  other.page('/x.js', 'window.__foreign = 1', 'text/javascript');
  other.page('/frame.html', `<!doctype html><iframe src="${svc.url('/ui/')}"></iframe>`);
  const { page } = await openView(browser, svc);
  const violations = [];
  page.on('console', (m) => {
    const v = /^policy violation: (\S+)/.exec(m.text());
    if (v) violations.push(v[1]);
  });
  const got = await page.evaluate(async (foreign, foreignJS) => {
    const out = {};
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.body.append(s);
    out.inline = window.__inline;
    const el = document.getElementById('whoami');
    el.setAttribute('style', 'color: rgb(255, 0, 0)');
    out.color = getComputedStyle(el).color;
    try { await fetch(foreign); out.fetch = 'sent'; } catch (e) { out.fetch = e.name; }
    await new Promise((resolve) => {
      const x = document.createElement('script');
      x.src = foreignJS;
      x.onload = x.onerror = resolve;
      document.body.append(x);
    });
    out.foreign = window.__foreign;
    await new Promise((r) => setTimeout(r, 100));
    return out;
  }, other.crossSite('/x.js'), other.crossSite('/x.js'));
  assert.equal(got.inline, undefined);
  assert.notEqual(got.color, 'rgb(255, 0, 0)');
  assert.equal(got.fetch, 'TypeError');
  assert.equal(got.foreign, undefined);
  for (const d of ['script-src-elem', 'style-src-attr', 'connect-src']) {
    assert.ok(violations.includes(d), `${d} not among ${violations.join(', ')}`);
  }
  await screenshot(page, 'policy');
  await page.close();

  // Another site cannot show the view inside a frame of its own.
  const framer = await browser.newPage();
  await framer.goto(other.crossSite('/frame.html'));
  await new Promise((r) => setTimeout(r, 300));
  const frames = framer.frames().filter((f) => f !== framer.mainFrame());
  assert.equal(frames.length, 1);
  assert.ok(!frames[0].url().startsWith(svc.origin), frames[0].url());
  await framer.close();
});

test('pages of other sites cannot change hosts: forms refused, fetches and PUTs stopped at the preflight', async () => {
  const serial = 'k0001';
  const before = await desiredOf(serial);
  const bulk = JSON.stringify({ serials: [serial], desired: { target_version: '6.6.6' }, x: '' });

  // A form posting JSON as text/plain, the one body another site can send
  // unasked: another site is refused on Sec-Fetch-Site, the same site on
  // another port on its Origin.
  const cases = [
    [other.crossSite('/form.html'), 'cross-site request refused'],
    [other.sameSite('/form.html'), 'cross-origin request refused'],
  ];
  other.page('/form.html', autoPostPage(svc.url('/api/fleet/desired'), bulk));
  for (const [from, error] of cases) {
    const page = await browser.newPage();
    const answered = page.waitForResponse((r) => r.url() === svc.url('/api/fleet/desired'));
    await page.goto(from);
    const res = await answered;
    assert.equal(res.status(), 403, from);
    assert.deepEqual(await res.json(), { error }, from);
    await page.close();
  }

  // Script on another site: a JSON POST, and the contract's PUT, both need
  // the service's leave first, which it never gives.
  other.page('/blank.html', '<!doctype html><title>other site</title>');
  const page = await browser.newPage();
  await page.goto(other.crossSite('/blank.html'));
  const tries = await page.evaluate(async (bulkURL, putURL, body) => {
    const attempt = async (url, init) => {
      try { return `answered ${(await fetch(url, init)).status}`; } catch (e) { return e.name; }
    };
    return [
      await attempt(bulkURL, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }),
      await attempt(putURL, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"target_version":"6.6.6"}' }),
      await attempt(putURL, { method: 'PUT', body: '{"target_version":"6.6.6"}' }),
    ];
  }, svc.url('/api/fleet/desired'), svc.url(`/api/hosts/${serial}/desired`), bulk);
  assert.deepEqual(tries, ['TypeError', 'TypeError', 'TypeError']);
  await screenshot(page, 'other-site');
  await page.close();

  // The preflight as the browser sends it: no grant, so no PUT follows.
  const preflight = await curl(svc.url(`/api/hosts/${serial}/desired`), {
    method: 'OPTIONS',
    headers: { Origin: other.crossSite(''), 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'content-type' },
  });
  assert.equal(preflight.status, 405);
  assert.equal(preflight.headers.allow, 'PUT');
  assert.ok(!Object.keys(preflight.headers).some((h) => h.startsWith('access-control-')), JSON.stringify(preflight.headers));

  assert.deepEqual(await desiredOf(serial), before);

  // The view itself, on the service's own origin, may.
  const { page: own } = await openView(browser, svc);
  const status = await own.evaluate(async (url) => (await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ serials: ['k0001'], desired: { target_version: '0.5.0' } }),
  })).status, svc.url('/api/fleet/desired'));
  assert.equal(status, 200);
  assert.equal((await desiredOf(serial)).target_version, '0.5.0');
  await own.close();
});
