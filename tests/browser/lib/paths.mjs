// Where the tests find the service and where they leave their screenshots:
// KORVANE_BIN and KORVANE_BROWSER_OUT when set (CTest sets both), else the
// default build folder of the checkout.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const korvaneBin = process.env.KORVANE_BIN || path.join(repoRoot, 'build/korvane');
export const outDir = process.env.KORVANE_BROWSER_OUT || path.join(repoRoot, 'build/browser');

fs.mkdirSync(outDir, { recursive: true });

// Folders the tests make (inventories, profiles, certificates), removed when
// the test process ends; KORVANE_BROWSER_KEEP=1 keeps them for a look.
const made = [];
process.on('exit', () => {
  if (process.env.KORVANE_BROWSER_KEEP === '1') return;
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', `korvane-browser-${prefix}-`));
  made.push(dir);
  return dir;
}
