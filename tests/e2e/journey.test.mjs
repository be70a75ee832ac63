// Whole journeys in a real browser: an invitation printed by the invite command,
// registration on the registration page with a passkey or an authenticator app,
// sign-in on the login page, and the protected application behind it.
import {
  addAuthenticator, after, assert, before, describe, docScreenshot, invite, launchBrowser,
  startGateway, test, TIMEOUT, totpCode, uniqueName, withPage, wrongCode,
} from "./journey-kit.mjs";

describe("registration and sign-in journeys", () => {
  let browser;
  let gateway; // default threshold: one authenticator activates an account
  let gateway2; // threshold of two authenticators

  before(async () => {
    [gateway, gateway2, browser] = await Promise.all([
      startGateway("journey-gateway"),
      startGateway("journey-gateway-threshold2", { TARNHOLD_MIN_CREDENTIALS: "2" }),
      launchBrowser(),
    ]);
  });

  after(async () => {
    await browser?.close();
    await Promise.all([gateway?.stop(), gateway2?.stop()]);
  });

  test("passkey: invitation, registration, login and the application", async () => {
    const username = uniqueName("pk");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);

    await withPage(browser, "passkey-journey", async ({ page, apiCalls }) => {
      await addAuthenticator(page);
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await page.inputValue("#email"), email);
      assert.equal(await page.inputValue("#username"), username);
      assert.equal(await page.isVisible("#loading"), false);
      const shot = docScreenshot("register.png");
      if (shot) await page.screenshot({ path: shot });

      await page.click("#choose-passkey");
      assert.equal(await page.isVisible("#method-chooser"), false);
      await page.click("#btn1");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(
        (await page.textContent("#done .msg")).trim(),
        "Registration complete! You can now log in.",
      );
      assert.equal(await page.isVisible("#webauthn-flow"), false);
      assert.equal(await page.isVisible("#error"), false);

      // The invitation goes with both calls of the step and the account is
      // created from the invitation's data.
      const token = new URL(link).searchParams.get("token");
      const begin = apiCalls.find((c) => c.path === "/auth/webauthn/register/begin");
      const finish = apiCalls.find((c) => c.path === "/auth/webauthn/register/finish");
      assert.deepEqual(begin.body, { email, username, invite_token: token });
      assert.equal(finish.body.invite_token, token);
      // What the browser reports goes along: the transports are stored and
      // hinted at sign-in.
      const created = finish.body.response;
      assert.equal(created.rawId, created.id);
      assert.equal(typeof created.response.attestationObject, "string");
      assert.equal(typeof created.response.clientDataJSON, "string");
      assert.deepEqual(created.response.transports, ["internal"]);
      assert.equal(created.authenticatorAttachment, "platform");
      assert.equal(typeof created.clientExtensionResults, "object");

      await page.click("#go-login");
      await page.waitForURL("**/login");
      const loginShot = docScreenshot("login.png");
      if (loginShot) await page.screenshot({ path: loginShot });

      // Enter in the e-mail input starts the passkey sign-in, which leads on
      // to the application.
      await page.fill("#email", email);
      await Promise.all([
        page.waitForURL(`${gateway.origin}/`, { timeout: TIMEOUT }),
        page.press("#email", "Enter"),
      ]);
      const loginBegin = apiCalls.find((c) => c.path === "/auth/webauthn/login/begin");
      assert.deepEqual(loginBegin.body, { email });
      const loginFinish = apiCalls.find((c) => c.path === "/auth/webauthn/login/finish");
      // With a list of allowed credentials the authenticator may return no user
      // handle; the page then leaves the member out rather than sending null.
      const assertion = loginFinish.body.response.response;
      if ("userHandle" in assertion) assert.match(assertion.userHandle, /^[A-Za-z0-9_-]+$/);

      assert.equal(await page.textContent("main b"), username);
      await page
        .locator("#status", { hasText: "WebAssembly module finished." })
        .waitFor({ timeout: TIMEOUT });
      assert.notEqual((await page.textContent("#console")).trim(), "");
    });
  });

  test("passkey with a threshold of two: step 1 waits, step 2 activates", async () => {
    const username = uniqueName("two");
    const email = `${username}@example.org`;
    const link = await invite(gateway2.origin, email, username);
    const token = new URL(link).searchParams.get("token");

    await withPage(browser, "threshold-two-journey", async ({ page, apiCalls }) => {
      const first = await addAuthenticator(page);
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      await page.click("#choose-passkey");
      // Step 2 shows only once the gateway asks for a further authenticator.
      assert.equal(await page.isVisible("#step2"), false);

      await page.click("#btn1");
      await page.locator("#btn1", { hasText: "✓ Registered" }).waitFor({ timeout: TIMEOUT });
      assert.equal(await page.isDisabled("#btn1"), true);
      assert.match(await page.getAttribute("#step1", "class"), /\bdone\b/);
      assert.equal(await page.textContent("#step1 .num"), "Step 1 of 2");
      assert.equal(await page.isVisible("#step2"), true);
      assert.match(await page.getAttribute("#step2", "class"), /\bactive\b/);
      assert.equal(await page.isEnabled("#btn2"), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), "btn2");
      assert.equal(await page.isVisible("#done"), false);

      // The second passkey lives on another device: swap the authenticator, since
      // the first one holds an excluded credential now.
      await first.remove();
      const second = await addAuthenticator(page);
      await page.click("#btn2");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal((await second.credentials()).length, 1);

      // Every call of both steps carries the invitation.
      const steps = apiCalls.filter((c) => c.path.startsWith("/auth/webauthn/register/"));
      assert.equal(steps.length, 4);
      for (const call of steps) assert.equal(call.body.invite_token, token, call.path);
      // The used invitation alone would not let step 2 in: its begin carries
      // the grant that step 1's finish handed out.
      assert.equal("enrolment_grant" in steps[0].body, false);
      assert.match(steps[2].body.enrolment_grant, /^[0-9a-f]{64}$/);

      // The second device signs in.
      await page.goto(`${gateway2.origin}/login`);
      await page.fill("#email", email);
      await Promise.all([
        page.waitForURL(`${gateway2.origin}/`, { timeout: TIMEOUT }),
        page.click("#loginPasskey"),
      ]);
      assert.equal(await page.textContent("main b"), username);
    });
  });

  test("authenticator app: QR code, setup, code login and a wrong code", async () => {
    const username = uniqueName("app");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);

    await withPage(browser, "app-journey", async ({ page, apiCalls }) => {
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      await page.click("#choose-totp");
      assert.equal(await page.isVisible("#method-chooser"), false);
      const qr = page.locator("#qr-wrap img");
      await qr.waitFor({ timeout: TIMEOUT });
      assert.equal(await qr.getAttribute("alt"), "QR code");
      assert.match(await qr.getAttribute("src"), /^data:image\/svg\+xml;base64,/);
      // The image decoded and has a size: the data address passed the page's policy.
      assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0));
      const shown = await page.textContent("#secret-display");
      // Grouped in fours for typing.
      const match = /^Or enter manually: ((?:[A-Z2-7]{4} ){7}[A-Z2-7]{4})$/.exec(shown);
      assert.ok(match, `secret line: ${shown}`);
      const secret = match[1].replace(/ /g, "");

      // A code of blanks is refused on the page, a wrong one by the gateway.
      await page.fill("#totp-code", "   ");
      await page.click("#totp-verify");
      assert.equal(await page.textContent("#error"), "Enter the 6-digit code.");
      await page.fill("#totp-code", wrongCode(secret));
      await page.click("#totp-verify");
      await page.locator("#error", { hasText: "That code is not right. Check the time on your phone and try the next code." }).waitFor({ timeout: TIMEOUT });

      await page.fill("#totp-code", totpCode(secret));
      await page.click("#totp-verify");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await page.isVisible("#totp-flow"), false);
      assert.equal(await page.isVisible("#error"), false);
      const token = new URL(link).searchParams.get("token");
      const setupCalls = apiCalls.filter((c) => c.path.startsWith("/auth/totp/setup/"));
      assert.equal(setupCalls.length, 3); // begin, the wrong code, the right one
      for (const call of setupCalls) assert.equal(call.body.invite_token, token, call.path);

      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", email);
      await page.click("#loginCode");
      assert.equal(await page.isVisible("#email-section"), false);
      // The code input has the focus after choosing the code road.
      assert.equal(await page.evaluate(() => document.activeElement.id), "code");

      await page.fill("#code", wrongCode(secret));
      await page.press("#code", "Enter");
      await page.locator("#error", { hasText: "That code is not right. Check the time on your phone and try the next code." }).waitFor({ timeout: TIMEOUT });
      assert.equal(await page.getAttribute("#error", "class"), "msg err");

      // The setup used the current step's code, and a code works once; the
      // next step's code lies inside the acceptance window.
      await page.fill("#code", totpCode(secret, 1));
      await Promise.all([
        page.waitForURL(`${gateway.origin}/`, { timeout: TIMEOUT }),
        page.press("#code", "Enter"),
      ]);
      assert.equal(await page.textContent("main b"), username);
    });
  });
});
