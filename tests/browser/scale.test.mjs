// A fleet of some thousands: the view pages through it one page at a time,
// in the service's order, without a repeat or a gap, and never asks for
// the whole list.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, screenshot } from './lib/chromium.mjs';
import { curl } from './lib/curl.mjs';
import { largeFleetText } from './lib/fixture.mjs';
import { startService } from './lib/service.mjs';
import { openView, tableSerials, text, waitForRows } from './lib/view.mjs';

const HOSTS = 3000;
let svc;
let browser;

before(async () => {
  svc = await startService({ hosts: largeFleetText(HOSTS), name: 'scale' });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

// The pages the service gives for `query`, as serials.
async function apiPages(query, limit, count) {
  const pages = [];
  let cursor;
  for (let i = 0; i < count; i++) {
    const q = new URLSearchParams({ ...query, limit: String(limit) });
    if (cursor) q.set('cursor', cursor);
    const page = (await curl(svc.url(`/api/fleet/hosts?${q}`))).json;
    pages.push(page.hosts.map((h) => h.identity.cert_serial));
    cursor = page.next;
  }
  return pages;
}

test('paging forward and back through thousands of hosts, page by page', async () => {
  const { page, problems, requests } = await openView(browser, svc, '/ui/?online=true');
  const want = await apiPages({ online: 'true' }, 50, 3);
  const matched = (await curl(svc.url('/api/fleet/count?online=true'))).json.hosts;
  assert.ok(matched > 2000);

  const seen = [await tableSerials(page)];
  for (let i = 0; i < 2; i++) {
    await page.click('#next-page');
    await page.waitForFunction((n) => document.getElementById('page-info').textContent.includes(`page ${n} of`), {}, i + 2);
    await waitForRows(page);
    seen.push(await tableSerials(page));
  }
  assert.deepEqual(seen, want);
  assert.equal(new Set(seen.flat()).size, 150);
  assert.equal(await text(page, '#page-info'),
    `Hosts 101–150 of ${matched.toLocaleString('en-US')} · page 3 of ${Math.ceil(matched / 50)}`);
  await page.click('#prev-page');
  await page.waitForFunction(() => document.getElementById('page-info').textContent.includes('page 2 of'));
  assert.deepEqual(await tableSerials(page), want[1]);

  // A larger page size starts again from the first host.
  await page.select('#page-size', '200');
  await page.waitForFunction(() => document.querySelectorAll('#host-rows tr').length === 200);
  assert.deepEqual((await tableSerials(page)).slice(0, 150), want.flat());
  await screenshot(page, 'thousands');

  const lists = requests.map((u) => new URL(u)).filter((u) => u.pathname.startsWith('/api/'));
  assert.ok(!lists.some((u) => u.pathname === '/api/hosts'));
  for (const u of lists.filter((x) => x.pathname === '/api/fleet/hosts')) {
    assert.ok(Number(u.searchParams.get('limit')) <= 200, u.href);
  }
  assert.deepEqual(problems, []);
  await page.close();
});
