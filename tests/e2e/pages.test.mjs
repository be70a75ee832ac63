// Behaviours of the login and registration pages on their own: refusals, the
// messages that need no request, texts inserted as plain text, a cancelled
// WebAuthn dialog and the failed-login window as the page shows it.
import {
  addAuthenticator, after, api, assert, before, describe, invite, launchBrowser, startGateway, test,
  TIMEOUT, totpCode, uniqueName, withPage,
} from "./journey-kit.mjs";

// Sent by the login page on its own, for passkey autofill.
const AUTOFILL_BEGIN = "/auth/webauthn/login/discoverable/begin";

describe("registration page", () => {
  let browser;
  let gateway;

  before(async () => {
    [gateway, browser] = await Promise.all([startGateway("register-page"), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await gateway?.stop();
  });

  test("without a token it asks for an invite link and sends nothing", async () => {
    for (const query of ["", "?token=", "?other=1"]) {
      await withPage(browser, `register-no-token${query}`, async ({ page, apiCalls }) => {
        await page.goto(`${gateway.origin}/register${query}`);
        await page
          .locator("#loading", { hasText: "This page requires an invite link." })
          .waitFor({ timeout: TIMEOUT });
        assert.equal(await page.isVisible("#form"), false);
        assert.deepEqual(apiCalls, [], query);
      });
    }
  });

  test("refused invitations show the gateway's text in place of the form", async () => {
    const used = uniqueName("used");
    const usedLink = await invite(gateway.origin, `${used}@example.org`, used);
    const usedToken = new URL(usedLink).searchParams.get("token");
    // Use the invitation up through the app road.
    const begin = await api(gateway, "/auth/totp/setup/begin", {
      email: `${used}@example.org`,
      invite_token: usedToken,
    });
    await api(gateway, "/auth/totp/setup/finish", {
      email: `${used}@example.org`,
      code: totpCode(begin.secret),
      invite_token: usedToken,
    });

    const expired = uniqueName("old");
    const expiredLink = await invite(
      gateway.origin, `${expired}@example.org`, expired, "-ttl", "-1h");

    const cases = [
      { link: usedLink, text: "this invite has already been used" },
      { link: expiredLink, text: "this invite has expired" },
      { link: `${gateway.origin}/register?token=${"0".repeat(64)}`, text: "invite not found" },
    ];
    for (const { link, text } of cases) {
      await withPage(browser, `register-refused-${text}`, async ({ page }) => {
        await page.goto(link);
        await page.locator("#loading", { hasText: text }).waitFor({ timeout: TIMEOUT });
        assert.equal(await page.textContent("#loading"), text);
        assert.equal(await page.isVisible("#form"), false);
      });
    }
  });

  test("a refusal without an error member, and a failed request", async () => {
    const cases = [
      {
        name: "no-error-member",
        reply: { status: 410, contentType: "text/plain", body: "gone\n" },
        text: "Invalid or expired invite.",
      },
      {
        name: "success-not-json",
        reply: { status: 200, contentType: "text/plain", body: "ok" },
        text: "Failed to validate invite.",
      },
      { name: "network-failure", reply: null, text: "Failed to validate invite." },
    ];
    for (const { name, reply, text } of cases) {
      await withPage(browser, `register-${name}`, async ({ page }) => {
        await page.route("**/api/invite?*", (route) =>
          reply ? route.fulfill(reply) : route.abort("connectionrefused"));
        await page.goto(`${gateway.origin}/register?token=abc`);
        await page.locator("#loading", { hasText: text }).waitFor({ timeout: TIMEOUT });
        assert.equal(await page.isVisible("#form"), false);
      });
    }
  });

  test("a cancelled WebAuthn dialog shows its message and re-enables the button", async () => {
    const username = uniqueName("cancel");
    const link = await invite(gateway.origin, `${username}@example.org`, username);
    await withPage(browser, "register-cancelled-dialog", async ({ page }) => {
      const authenticator = await addAuthenticator(page);
      // Failed user verification ends the ceremony the way a dismissed dialog does.
      await authenticator.setUserVerified(false);
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      await page.click("#choose-passkey");
      await page.click("#btn1");
      await page.locator("#error.msg.err").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await page.textContent("#error"), "The passkey dialog was closed. Try again.");
      assert.equal(await page.isEnabled("#btn1"), true);
      assert.equal(await page.textContent("#btn1"), "Register Authenticator");

      // The button works again once the person goes through with it.
      await authenticator.setUserVerified(true);
      await page.click("#btn1");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await page.isVisible("#error"), false);
    });
  });

  test("app enrolment: a reload shows the same key, another browser gets its own", async () => {
    const name = uniqueName("reload");
    const link = await invite(gateway.origin, `${name}@example.org`, name);
    const token = new URL(link).searchParams.get("token");
    const shownSecret = async (page) => {
      await page.click("#choose-totp");
      await page.waitForFunction(
        () => /[A-Z2-7]{4}$/.test(document.querySelector("#secret-display")?.textContent ?? ""),
        null, { timeout: TIMEOUT });
      return (await page.textContent("#secret-display")).replace(/^Or enter manually: /, "")
        .replace(/ /g, "");
    };
    let first;
    await withPage(browser, "register-app-reload", async ({ page, apiCalls }) => {
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      first = await shownSecret(page);
      await page.reload();
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await shownSecret(page), first);
      // The second begin carried the setup token the first one handed out.
      const begins = apiCalls.filter((c) => c.path === "/auth/totp/setup/begin");
      assert.equal(begins.length, 2);
      assert.equal(begins[0].body.setup_token, undefined);
      assert.match(begins[1].body.setup_token, /^[0-9a-f]{64}$/);
    });
    // Another browser with the same link is never shown that key.
    await withPage(browser, "register-app-other-browser", async ({ page, apiCalls }) => {
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      const own = await shownSecret(page);
      assert.notEqual(own, first);
      await page.fill("#totp-code", totpCode(own));
      await page.click("#totp-verify");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
      const finish = apiCalls.find((c) => c.path === "/auth/totp/setup/finish");
      assert.equal(finish.body.invite_token, token);
    });
  });

  test("app enrolment: a refused begin, and a pending status after the code", async () => {
    await withPage(browser, "register-app-replies", async ({ page, apiCalls }) => {
      await page.route("**/api/invite?*", (route) =>
        route.fulfill({ json: { email: "x@example.org", username: "<i>x</i>" } }));
      let setupBegins = 0;
      await page.route("**/auth/totp/setup/begin", (route) => {
        setupBegins++;
        route.fulfill({ status: 409, contentType: "text/plain", body: "taken\n" });
      });
      await page.route("**/auth/totp/setup/finish", (route) =>
        route.fulfill({ json: { enrolled_count: 1, status: "pending", user_id: 1 } }));
      await page.goto(`${gateway.origin}/register?token=t%2B1`);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      // The token is sent URL-encoded; the username is a value, not markup.
      assert.equal(apiCalls[0].path + apiCalls[0].query, "/api/invite?token=t%2B1");
      assert.equal(await page.inputValue("#username"), "<i>x</i>");

      await page.click("#choose-totp");
      // An unknown refusal shows the gateway's own text, never the reason phrase.
      await page.locator("#error", { hasText: "taken" }).waitFor({ timeout: TIMEOUT });
      assert.equal(await page.textContent("#error"), "taken");
      assert.equal(await page.locator("#qr-wrap img").count(), 0);
      assert.equal(setupBegins, 1);

      await page.fill("#totp-code", "123456");
      await page.click("#totp-verify");
      await page
        .locator("#error", { hasText: "Setup incomplete: pending" })
        .waitFor({ timeout: TIMEOUT });
      assert.equal(await page.isVisible("#done"), false);
      assert.equal(setupBegins, 1, "the enrolment is not begun again");
    });
  });
});

describe("login page", () => {
  let browser;
  let gateway;

  before(async () => {
    [gateway, browser] = await Promise.all([startGateway("login-page"), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await gateway?.stop();
  });

  test("empty inputs are answered on the page without a request", async () => {
    await withPage(browser, "login-empty-inputs", async ({ page, apiCalls }) => {
      await page.goto(`${gateway.origin}/login`);
      const error = page.locator("#error");
      assert.equal(await error.isVisible(), false);

      await page.click("#loginPasskey");
      assert.equal(await error.textContent(), "Enter your email.");
      assert.equal(await error.getAttribute("class"), "msg err");

      await page.click("#loginCode");
      assert.equal(await error.textContent(), "Enter your email first.");
      assert.equal(await page.isVisible("#email-section"), true);
      assert.equal(await page.isVisible("#code-section"), false);

      await page.press("#email", "Enter");
      assert.equal(await error.textContent(), "Enter your email.");

      await page.fill("#email", "someone@example.org");
      await page.click("#loginCode");
      assert.equal(await error.isVisible(), false, "a new action hides the old message");
      assert.equal(await page.isVisible("#code-section"), true);

      await page.fill("#code", "   ");
      await page.press("#code", "Enter");
      assert.equal(await error.textContent(), "Enter the 6-digit code.");
      await page.click("#verifyCode");
      assert.equal(await error.textContent(), "Enter the 6-digit code.");

      await page.fill("#code", "12345");
      await page.click("#backToEmail");
      assert.equal(await error.isVisible(), false);
      assert.equal(await page.isVisible("#email-section"), true);
      assert.equal(await page.isVisible("#code-section"), false);
      assert.equal(await page.inputValue("#code"), "");
      assert.equal(await page.inputValue("#email"), "someone@example.org");

      assert.deepEqual(apiCalls.filter((c) => c.path !== AUTOFILL_BEGIN), []);
    });
  });

  test("an address without an account gets a sentence that tells nothing about it", async () => {
    await withPage(browser, "login-unknown-address", async ({ page, apiCalls }) => {
      await addAuthenticator(page);
      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", `${uniqueName("nobody")}@example.org`);
      await page.click("#loginPasskey");
      await page.locator("#error.msg.err").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(
        await page.textContent("#error"),
        "Passkey sign-in did not start for that address. Check the address, " +
          "or sign in with a code from your authenticator app.",
      );
      assert.equal(await page.getAttribute("#error", "role"), "alert");
      assert.equal(await page.isVisible("#email-section"), true);
      assert.deepEqual(
        apiCalls.filter((c) => c.path !== AUTOFILL_BEGIN).map((c) => c.path),
        ["/auth/webauthn/login/begin"],
      );
    });
  });

  test("texts from replies are inserted as plain text", async () => {
    const markup = `<img src=x id="injected">&amp;<b>bold</b>`;
    await withPage(browser, "login-plain-text", async ({ page, apiCalls }) => {
      await page.route("**/auth/totp/login", (route) => {
        const { code } = route.request().postDataJSON();
        route.fulfill(code === "111111"
          ? { status: 400, json: { error: markup } }
          : { json: { session_id: "s", user_id: 1, username: markup } });
      });
      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", "Mixed@Example.org");
      await page.click("#loginCode");

      await page.fill("#code", "111111");
      await page.click("#verifyCode");
      await page.locator("#error.msg.err").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await page.textContent("#error"), markup);

      // The report is read as it is written, before the page leads on.
      const reports = [];
      await page.exposeFunction("__successReport", (r) => reports.push(r));
      await page.evaluate(() => {
        const box = document.getElementById("successMsg");
        new MutationObserver(() => window.__successReport({
          text: box.textContent,
          elements: box.children.length + document.querySelectorAll("#injected").length,
        })).observe(box, { childList: true, subtree: true, characterData: true });
      });
      await page.fill("#code", " 2222 ");
      await page.click("#verifyCode");
      for (const end = Date.now() + TIMEOUT; reports.length === 0 && Date.now() < end;) {
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(reports[0], { text: `Logged in as ${markup}.`, elements: 0 });

      // The address goes as typed, the code trimmed.
      assert.deepEqual(apiCalls.at(-1).body, { email: "Mixed@Example.org", code: "2222" });
    });
  });
});

describe("login page and the code budget", () => {
  let browser;
  let gateway;

  before(async () => {
    [gateway, browser] = await Promise.all([startGateway("code-budget-page"), launchBrowser()]);
  });
  after(async () => {
    await browser?.close();
    await gateway?.stop();
  });

  test("a spent code budget is told as wrong codes for the account, with a way out", async () => {
    await withPage(browser, "login-code-429", async ({ page }) => {
      await page.route("**/auth/totp/login", (route) =>
        route.fulfill({ status: 429, headers: { "Retry-After": "3600" }, contentType: "text/plain",
                        body: "rate limited\n" }));
      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", "someone@example.org");
      await page.click("#loginCode");
      await page.fill("#code", "123456");
      await page.click("#verifyCode");
      await page.locator("#error", { hasText: "Too many wrong codes" }).waitFor({ timeout: TIMEOUT });
      assert.equal(
        await page.textContent("#error"),
        "Too many wrong codes were entered for this account. Try again in 60 minutes. If they " +
        "were not yours, someone knows your address: sign in with a passkey if you have one, or " +
        "ask the site's operator for a recovery link, which still works.",
      );
    });
  });
});

describe("login page and the failed-login window", () => {
  let browser;
  let gateway;

  before(async () => {
    // One failed assertion fills the window.
    [gateway, browser] = await Promise.all([
      startGateway("login-window", { TARNHOLD_RATELIMIT_LOGIN_FINISH: "1" }),
      launchBrowser(),
    ]);
  });
  after(async () => {
    await browser?.close();
    await gateway?.stop();
  });

  test("a refused assertion and then the full window are told as sentences", async () => {
    const username = uniqueName("window");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);
    await withPage(browser, "login-429", async ({ page, apiCalls }) => {
      const authenticator = await addAuthenticator(page);
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      await page.click("#choose-passkey");
      await page.click("#btn1");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });

      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", email);
      await authenticator.setResponseOverrides({ isBogusSignature: true });
      await page.click("#loginPasskey");
      await page
        .locator("#error", { hasText: "That passkey was not accepted." })
        .waitFor({ timeout: TIMEOUT });
      assert.equal(
        await page.textContent("#error"),
        "That passkey was not accepted. Try again or use another sign-in method.",
      );

      // The window holds for an hour: the wait is told in minutes from Retry-After.
      await authenticator.setResponseOverrides({ isBogusSignature: false });
      await page.click("#loginPasskey");
      await page.locator("#error", { hasText: "Too many attempts." }).waitFor({ timeout: TIMEOUT });
      assert.match(
        await page.textContent("#error"),
        /^Too many attempts\. Try again in (59|60) minutes\.$/,
      );
      assert.equal(await page.isVisible("#success"), false);
      const finishes = apiCalls.filter((c) => c.path === "/auth/webauthn/login/finish");
      assert.equal(finishes.length, 2);
    });
  });
});
