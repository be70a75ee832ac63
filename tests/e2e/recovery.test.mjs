// Operator help in a real browser: a person whose only passkey is lost gets a
// recovery link from tarnhold-admin, registers a new passkey with it and signs
// in, while the old passkey and the old session stop working; a disabled
// account signs in neither way nor registers, until it is enabled again.
import {
  addAuthenticator, admin, after, assert, before, describe, invite, launchBrowser, openPage,
  registerPasskey, signInOutcome, startGateway, test, TIMEOUT, totpCode, uniqueName,
} from "./journey-kit.mjs";

describe("recovery and disabled accounts", () => {
  let browser;
  let gateway;

  before(async () => {
    [gateway, browser] = await Promise.all([startGateway("recovery-gateway"), launchBrowser()]);
  });

  after(async () => {
    await browser?.close();
    await gateway?.stop();
  });

  async function registerApp(page, link) {
    await page.goto(link);
    await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
    await page.click("#choose-totp");
    // The secret is filled in when setup begin answers; wait for it, not just the element.
    await page.waitForFunction(
      () => /([A-Z2-7]{4} ){7}[A-Z2-7]{4}$/.test(
        document.querySelector("#secret-display")?.textContent ?? ""),
      null,
      { timeout: TIMEOUT },
    );
    // Shown in groups of four.
    const shown = await page.textContent("#secret-display");
    const secret = /((?:[A-Z2-7]{4} ){7}[A-Z2-7]{4})$/.exec(shown)[1].replace(/ /g, "");
    await page.fill("#totp-code", totpCode(secret));
    await page.click("#totp-verify");
    await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
    return secret;
  }

  // Signs in with a passkey; true on success, false when the page shows an error.
  async function passkeyLogin(page, email) {
    await page.goto(`${gateway.origin}/login`);
    await page.fill("#email", email);
    await page.click("#loginPasskey");
    return signedIn(page);
  }

  async function codeLogin(page, email, code) {
    await page.goto(`${gateway.origin}/login`);
    await page.fill("#email", email);
    await page.click("#loginCode");
    await page.fill("#code", code);
    await page.press("#code", "Enter");
    return signedIn(page);
  }

  async function signedIn(page) {
    return signInOutcome(page, TIMEOUT);
  }

  async function whoami(page) {
    return (await page.request.get(`${gateway.origin}/whoami`)).status();
  }

  test("a lost passkey: recover --replace, a new passkey, the old one and its session end", async () => {
    const username = uniqueName("lost");
    const email = `${username}@example.org`;

    // The first device registers and signs in; its session is live.
    const old = await openPage(browser);
    const oldDevice = await addAuthenticator(old.page);
    await registerPasskey(old.page, await invite(gateway.origin, email, username));
    assert.ok(await passkeyLogin(old.page, email));
    assert.equal(await whoami(old.page), 200);

    // A fresh browser without that passkey: the operator's link.
    const link = (await admin("recover", email, "--replace", "-base-url", gateway.origin)).trim();
    assert.match(link, /\/register\?token=[0-9a-f]{64}$/);
    const fresh = await openPage(browser);
    const device = await addAuthenticator(fresh.page);
    await fresh.page.goto(link);
    await fresh.page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
    assert.equal(await fresh.page.inputValue("#email"), email);
    assert.equal(await fresh.page.inputValue("#username"), username);
    assert.equal(await fresh.page.textContent("h1"), "Recover your account");
    await fresh.page.click("#choose-passkey");
    await fresh.page.click("#btn1");
    await fresh.page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
    assert.equal((await device.credentials()).length, 1);
    assert.ok(await passkeyLogin(fresh.page, email));
    assert.equal(await whoami(fresh.page), 200);

    // The old session and the old passkey no longer work: the gateway no
    // longer offers the old credential, and even when the page is made to ask
    // for it, the signed assertion is refused. The link is used up.
    assert.equal(await whoami(old.page), 401);
    const [oldCred] = await oldDevice.credentials();
    const oldId = Buffer.from(oldCred.credentialId, "base64").toString("base64url");
    await old.page.route("**/auth/webauthn/login/begin", async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      assert.notEqual(body.options.publicKey.allowCredentials[0].id, oldId);
      body.options.publicKey.allowCredentials = [{ type: "public-key", id: oldId }];
      await route.fulfill({ response: res, json: body });
    });
    assert.equal(await passkeyLogin(old.page, email), false);
    await fresh.page.goto(link);
    await fresh.page
      .locator("#loading", { hasText: "this recovery link has already been used" })
      .waitFor({ timeout: TIMEOUT });

    const shown = JSON.parse((await admin("users", "show", email, "--json")).split("\n")[0]);
    assert.equal(shown.status, "active");
    await Promise.all([old.context.close(), fresh.context.close()]);
  });

  test("disabled: no passkey, no code, no old link; enabled again: both work", async () => {
    const pkName = uniqueName("offpk");
    const pkEmail = `${pkName}@example.org`;
    const appName = uniqueName("offapp");
    const appEmail = `${appName}@example.org`;

    const one = await openPage(browser);
    await addAuthenticator(one.page);
    await registerPasskey(one.page, await invite(gateway.origin, pkEmail, pkName));
    const two = await openPage(browser);
    const secret = await registerApp(two.page, await invite(gateway.origin, appEmail, appName));
    const oldLink = (await admin("recover", pkEmail, "-base-url", gateway.origin)).trim();
    assert.ok(await passkeyLogin(one.page, pkEmail));
    assert.equal(await whoami(one.page), 200);

    await admin("users", "disable", pkEmail);
    await admin("users", "disable", appEmail);
    assert.equal(await whoami(one.page), 401); // its sessions were revoked
    assert.equal(await passkeyLogin(one.page, pkEmail), false);
    assert.equal(await codeLogin(two.page, appEmail, totpCode(secret, 1)), false);
    const third = await openPage(browser);
    await addAuthenticator(third.page);
    await third.page.goto(oldLink);
    await third.page.locator("#loading", { hasText: "account disabled" }).waitFor({ timeout: TIMEOUT });
    assert.equal(await third.page.isVisible("#form"), false);

    await admin("users", "enable", pkEmail);
    await admin("users", "enable", appEmail);
    assert.ok(await passkeyLogin(one.page, pkEmail));
    assert.ok(await codeLogin(two.page, appEmail, totpCode(secret, 1)));
    // The link issued before the account was disabled works again, once.
    await registerPasskey(third.page, oldLink);
    assert.ok(await passkeyLogin(third.page, pkEmail));
    await Promise.all([one.context.close(), two.context.close(), third.context.close()]);
  });
});
