// The Chromium that the browser cases drive: CHROMIUM, or Debian's
// /usr/bin/chromium. Without one those cases are skipped on a developer's
// machine; in CI (CI set, as CI services do) they fail instead, so that a
// missing browser never passes unnoticed.
import { existsSync } from 'node:fs';

export const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

const ci = (process.env.CI ?? '').toLowerCase();
export const inCi = !['', '0', 'false', 'no', 'off'].includes(ci);

// Options for a browser case's test(): skipped when no browser is found outside CI.
export function browserCase() {
  return { skip: !existsSync(chromium) && !inCi ? `no browser at ${chromium} (set CHROMIUM)` : false };
}

// Called first in a browser case: fails it when the browser is missing (in CI).
export function requireBrowser() {
  if (!existsSync(chromium))
    throw new Error(`no browser at ${chromium}: install chromium or set CHROMIUM (CI runs every browser case)`);
}
