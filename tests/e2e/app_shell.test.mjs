// The protected application in a real browser: the shell loads the loader
// script and runs the WebAssembly module under the shell's policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openBrowser } from './lib/browser.mjs';
import { createUser, debugSession, origin } from './lib/gateway.mjs';

test('a signed-in browser runs the WebAssembly module without policy violations', async (t) => {
  const user = createUser('shell');
  const sid = await debugSession(user.id);
  const b = await openBrowser();
  try {
    await b.context.addCookies([{ name: 'sid', value: sid, url: origin }]);
    const res = await b.page.goto(`${origin}/`);
    assert.equal(res.status(), 200);

    const status = b.page.locator('#status');
    await status.filter({ hasText: /finished|Failed/ }).waitFor({ timeout: 15000 });
    assert.equal(await status.textContent(), 'WebAssembly module finished.');

    const output = await b.page.locator('#console').textContent();
    assert.match(output, /Hellope from WebAssembly!/);
    assert.match(output, /Welcome to Vantrel\./);
    assert.match(await b.page.locator('.card').textContent(), new RegExp(`Signed in as ${user.username}\\.`));

    assert.deepEqual(await b.cspViolations(), []);
    assert.deepEqual(b.pageErrors, []);
    assert.deepEqual(b.consoleMessages.filter((m) => m.type === 'error'), []);
  } catch (err) {
    await b.screenshot(t.name);
    throw err;
  } finally {
    await b.close();
  }
});

test('without a session the browser lands on the login page', async (t) => {
  const b = await openBrowser();
  try {
    const res = await b.page.goto(`${origin}/`);
    assert.equal(res.status(), 200);
    assert.equal(new URL(b.page.url()).pathname, '/login');
    assert.deepEqual(await b.cspViolations(), []);
  } catch (err) {
    await b.screenshot(t.name);
    throw err;
  } finally {
    await b.close();
  }
});
