// The account page in a real browser: a second passkey from a second
// authenticator, signing in with it elsewhere, removing the first, signing
// out everywhere, and the shell's Logout ending the session on the server.
import {
  addAuthenticator, after, assert, before, describe, docScreenshot, invite, launchBrowser, openPage,
  registerPasskey, startGateway, test, TIMEOUT, uniqueName, withPage,
} from "./journey-kit.mjs";

async function signIn(page, origin, email) {
  await page.goto(`${origin}/login`);
  await page.fill("#email", email);
  await Promise.all([
    page.waitForURL(`${origin}/`, { timeout: TIMEOUT }),
    page.click("#loginPasskey"),
  ]);
}

async function openAccount(page, origin) {
  await page.goto(`${origin}/account`);
  assert.equal(new URL(page.url()).pathname, "/account");
  await page.locator("#sessions li").first().waitFor({ timeout: TIMEOUT });
}

async function sid(context) {
  return (await context.cookies()).find((c) => c.name === "sid")?.value;
}

// Whether a sid cookie value still names a live session.
async function whoamiStatus(gateway, value) {
  const res = await fetch(`${gateway.direct}/whoami`, { headers: { Cookie: `sid=${value}` } });
  return res.status;
}

describe("account page", () => {
  let browser;
  let gateway;
  let strict; // a re-authentication window of one second

  before(async () => {
    [gateway, strict, browser] = await Promise.all([
      startGateway("account-gateway"),
      startGateway("account-gateway-reauth", { TARNHOLD_REAUTH_WINDOW: "1s" }),
      launchBrowser(),
    ]);
  });

  after(async () => {
    await browser?.close();
    await Promise.all([gateway?.stop(), strict?.stop()]);
  });

  test("an older session is sent through the login page before adding a passkey", async () => {
    const username = uniqueName("reauth");
    const email = `${username}@example.org`;
    const link = await invite(strict.origin, email, username);
    await withPage(browser, "account-reauth", async ({ page, apiCalls }) => {
      await addAuthenticator(page);
      await registerPasskey(page, link);
      await signIn(page, strict.origin, email);
      await openAccount(page, strict.origin);
      await new Promise((r) => setTimeout(r, 1500));
      await page.click("#addPasskey");
      await page.waitForURL("**/login?return_to=/account");
      assert.deepEqual(
        apiCalls.filter((c) => c.path.startsWith("/auth/webauthn/add/")).map((c) => c.path),
        ["/auth/webauthn/add/begin"],
      );
    });
  });

  test("second passkey, removal of the first, sign out everywhere, shell logout", async () => {
    const username = uniqueName("acct");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);

    await withPage(browser, "account-journey", async ({ page, context }) => {
      page.on("dialog", (d) => d.accept());
      const first = await addAuthenticator(page);
      await registerPasskey(page, link);
      await signIn(page, gateway.origin, email);
      await openAccount(page, gateway.origin);
      assert.equal(await page.textContent("#username"), username);
      assert.equal(await page.textContent("#email"), email);
      assert.equal(await page.locator("#passkeys li").count(), 1);
      assert.match(await page.textContent("#sessions li"), /this device/);

      // A second authenticator: the first one would refuse the excluded id.
      await first.remove();
      const second = await addAuthenticator(page);
      await page.click("#addPasskey");
      await page.locator("#message", { hasText: "Passkey added." }).waitFor({ timeout: TIMEOUT });
      assert.equal(await page.locator("#passkeys li").count(), 2);
      const [secondCred] = await second.credentials();
      assert.ok(secondCred);

      // Name it from the keyboard.
      await page.click('#passkeys li:nth-child(2) button:has-text("Rename")');
      await page.fill("#name-1", "  Second <key>  ");
      await page.press("#name-1", "Enter");
      await page.locator("#passkeys li .title", { hasText: "Second <key>" }).waitFor({ timeout: TIMEOUT });

      // Every control has a name, every input a label; nothing overflows at 375 px.
      const unnamed = await page.evaluate(() => [
        ...[...document.querySelectorAll("button")]
          .filter((b) => !(b.getAttribute("aria-label") || b.textContent.trim()))
          .map((b) => b.outerHTML),
        ...[...document.querySelectorAll("input")].filter((i) => !i.labels.length).map((i) => i.id),
      ]);
      assert.deepEqual(unnamed, []);
      const shot = docScreenshot("account.png");
      if (shot) await page.screenshot({ path: shot, fullPage: true });
      await page.setViewportSize({ width: 375, height: 760 });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 375));
      const narrow = docScreenshot("account-375.png");
      if (narrow) await page.screenshot({ path: narrow, fullPage: true });
      await page.setViewportSize({ width: 900, height: 760 });

      // The second passkey signs in from a fresh context.
      const other = await openPage(browser);
      try {
        const elsewhere = await addAuthenticator(other.page);
        await elsewhere.cdp.send("WebAuthn.addCredential", {
          authenticatorId: elsewhere.id,
          credential: secondCred,
        });
        await signIn(other.page, gateway.origin, email);
        const otherSid = await sid(other.context);
        assert.equal(await whoamiStatus(gateway, otherSid), 200);

        // Remove the first passkey in the first context.
        await openAccount(page, gateway.origin);
        assert.equal(await page.locator("#sessions li").count(), 2);
        await page.click('#passkeys li:nth-child(1) button:has-text("Remove")');
        await page.locator("#message", { hasText: "Passkey removed." }).waitFor({ timeout: TIMEOUT });
        assert.equal(await page.locator("#passkeys li").count(), 1);
        assert.match(await page.textContent("#passkeys li"), /Second <key>/);

        // Signing out everywhere from the other context ends this one too.
        await openAccount(other.page, gateway.origin);
        await other.page.click("#signOutAll");
        await other.page.waitForURL("**/login");
        assert.equal(await whoamiStatus(gateway, otherSid), 401);
        await page.goto(`${gateway.origin}/account`);
        assert.equal(new URL(page.url()).pathname, "/login");
        assert.deepEqual(other.problems, []);
      } finally {
        await other.context.close();
      }

      // The shell's Logout ends the session on the server.
      await signIn(page, gateway.origin, email);
      const before = await sid(context);
      assert.equal(await whoamiStatus(gateway, before), 200);
      await page.goto(`${gateway.origin}/`);
      await page.click("#logout");
      await page.waitForURL("**/login");
      assert.equal(await whoamiStatus(gateway, before), 401);
      assert.equal(await sid(context), undefined);
    });
  });
});
