// Headless Chromium of the system, driven by playwright-core, with a fresh
// profile per test; console messages, page errors and Content-Security-Policy
// violations are collected so tests can assert that none happened.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { artifacts } from './gateway.mjs';

const args = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts a browser for one test. close() ends it and removes its profile;
// screenshot(name) keeps an image of the page under tests/e2e/artifacts/.
export async function openBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'tarnhold-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleMessages = [];
  const pageErrors = [];
  page.on('console', (m) => consoleMessages.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // Recorded by the page itself: the browser reports every violation there.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} blocked ${e.blockedURI}`);
    });
  });

  return {
    context,
    page,
    consoleMessages,
    pageErrors,
    async cspViolations() {
      const fromPage = await page.evaluate(() => window.__cspViolations ?? []);
      const fromConsole = consoleMessages
        .filter((m) => /Content Security Policy/i.test(m.text))
        .map((m) => m.text);
      return [...fromPage, ...fromConsole];
    },
    async screenshot(name) {
      if (!artifacts) return;
      const file = path.join(artifacts, `${name.replace(/[^A-Za-z0-9_-]+/g, '_')}.png`);
      await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
