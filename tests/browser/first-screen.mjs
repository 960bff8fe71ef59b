// How long the fleet view takes to show its first screen (tiles, chart and
// the first page of hosts) at 100,000 hosts, side by side with the same
// view at 100 hosts, on loopback. A measurement, not a test:
//
//   node first-screen.mjs [HOSTS] [RUNS]
//
// Each run opens the page in a new tab (the first cold, the rest with the
// page's files revalidated) and times from the navigation's start to the
// first page of rows on screen, by the page's own clock.
import { launch } from './lib/chromium.mjs';
import { largeFleetText } from './lib/fixture.mjs';
import { startService } from './lib/service.mjs';
import { waitForRows } from './lib/view.mjs';

const hosts = Number(process.argv[2] || 100000);
const runs = Number(process.argv[3] || 7);

async function measure(n) {
  const t0 = Date.now();
  const svc = await startService({ hosts: largeFleetText(n), name: `first-screen-${n}` });
  const startup = Date.now() - t0;
  const browser = await launch();
  const times = [];
  const bytes = {};
  try {
    for (let i = 0; i < runs; i++) {
      const page = await browser.newPage();
      page.on('response', async (r) => {
        const u = new URL(r.url());
        if (u.pathname.startsWith('/api/')) bytes[u.pathname] = (await r.buffer().catch(() => Buffer.alloc(0))).length;
      });
      await page.goto(svc.url('/ui/'), { waitUntil: 'domcontentloaded' });
      await waitForRows(page);
      await page.waitForFunction(() => document.querySelector('[data-tile="hosts"] .n').textContent !== '…');
      times.push(await page.evaluate(() => performance.now()));
      await page.close();
    }
  } finally {
    await browser.close();
    await svc.stop();
  }
  const sorted = [...times].sort((a, b) => a - b);
  return { n, startup, cold: times[0], median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted.at(-1), bytes };
}

const base = await measure(100);
const big = await measure(hosts);
for (const r of [base, big]) {
  console.log(`${String(r.n).padStart(7)} hosts: first screen cold ${r.cold.toFixed(0)} ms, median ${r.median.toFixed(0)} ms ` +
    `(min ${r.min.toFixed(0)}, max ${r.max.toFixed(0)}, ${runs} runs); service start ${r.startup} ms; ` +
    `answers ${Object.entries(r.bytes).map(([k, v]) => `${k} ${v} B`).join(', ')}`);
}
console.log(`ratio ${hosts} / 100 hosts: ${(big.median / base.median).toFixed(2)}`);
