// Steps on the fleet view that several tests take.
import { watchedPage } from './chromium.mjs';

// Opens the view at `path` and waits for its first page of hosts.
export async function openView(browser, svc, path = '/ui/') {
  const w = await watchedPage(browser);
  await w.page.goto(svc.url(path), { waitUntil: 'load' });
  await waitForRows(w.page);
  return w;
}

// Waits until the table shows hosts (or says none match) and is not loading.
export function waitForRows(page) {
  return page.waitForFunction(() => {
    const body = document.getElementById('host-rows');
    return body && body.children.length > 0 && !body.closest('table').hasAttribute('aria-busy');
  }, { timeout: 15000 });
}

export function tableSerials(page) {
  return page.$$eval('#host-rows tr[data-serial]', (rows) => rows.map((r) => r.dataset.serial));
}

// Waits until the table shows exactly `serials`, in that order.
export async function waitForSerials(page, serials) {
  await page.waitForFunction((want) => {
    const got = [...document.querySelectorAll('#host-rows tr[data-serial]')].map((r) => r.dataset.serial);
    return JSON.stringify(got) === JSON.stringify(want) && !document.querySelector('table[aria-busy]');
  }, { timeout: 15000 }, serials);
}

export async function openHost(page, serial) {
  await page.click(`button[data-open="${serial}"]`);
  await page.waitForFunction((s) => {
    const dlg = document.getElementById('panel');
    return dlg.open && document.getElementById('panel-title').textContent.startsWith(s) &&
      document.getElementById('panel-etag').textContent !== '…' &&
      (document.querySelector('#history li') || !document.getElementById('history-error').hidden);
  }, { timeout: 15000 }, serial);
}

// Sets a form field the way a person would leave it: value, then the
// input and change events.
export async function setField(page, selector, value) {
  await page.$eval(selector, (el, v) => {
    if (el.type === 'checkbox') el.checked = v;
    else el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

export const text = (page, selector) => page.$eval(selector, (el) => el.textContent.trim());
