// The pages as a person meets them: refusals told as sentences from the
// gateway's real replies, passkey sign-in from the address field's
// suggestions, a slow cross-device dialog, a reload during app enrolment,
// the keyboard, and a phone-sized screen.
import { execFileSync } from "node:child_process";
import {
  addAuthenticator, after, api, assert, before, describe, docScreenshot, invite, launchBrowser,
  registerPasskey, startGateway, test, TIMEOUT, totpCode, uniqueName, withPage, wrongCode,
} from "./journey-kit.mjs";
import { createUser } from "./lib/gateway.mjs";

const AUTOFILL_BEGIN = "/auth/webauthn/login/discoverable/begin";

// An active account enrolled with an authenticator app; returns its address
// and secret. The enrolment used the current step's code.
async function appAccount(gateway) {
  const username = uniqueName("app");
  const email = `${username}@example.org`;
  const token = new URL(await invite(gateway.origin, email, username)).searchParams.get("token");
  // The invitation is used up by the enrolment.
  const begin = await api(gateway, "/auth/totp/setup/begin", { email, invite_token: token });
  await api(gateway, "/auth/totp/setup/finish", {
    email,
    code: totpCode(begin.secret),
    invite_token: token,
  });
  return { email, secret: begin.secret, link: `${gateway.origin}/register?token=${token}` };
}

function redis(...args) {
  const [host, port] = (process.env.TARNHOLD_TEST_REDIS_ADDR || "").split(":");
  return execFileSync("redis-cli", ["--no-auth-warning", "-h", host, "-p", port, ...args], {
    env: { ...process.env, REDISCLI_AUTH: process.env.TARNHOLD_TEST_REDIS_PASSWORD },
    encoding: "utf8",
  }).trim();
}

async function shownSecret(page) {
  await page.waitForFunction(
    () => /[A-Z2-7]{4}$/.test(document.querySelector("#secret-display")?.textContent ?? ""),
    null,
    { timeout: TIMEOUT },
  );
  const shown = await page.textContent("#secret-display");
  return shown.replace(/^Or enter manually: /, "").replace(/ /g, "");
}

const focused = (page) => page.evaluate(() => document.activeElement?.id ?? "");

describe("pages for people", () => {
  let browser;
  let gateway;
  let residentGateway;

  before(async () => {
    [gateway, residentGateway, browser] = await Promise.all([
      startGateway("people"),
      startGateway("people-resident", { TARNHOLD_WEBAUTHN_RESIDENT_KEY: "required" }),
      launchBrowser(),
    ]);
  });
  after(async () => {
    await browser?.close();
    await Promise.all([gateway?.stop(), residentGateway?.stop()]);
  });

  test("each refusal of the gateway is told as a sentence", async () => {
    const app = await appAccount(gateway);
    const disabled = createUser("off", "disabled");
    const pending = createUser("pend", "pending");
    const codeLogin = (email, code) => async (page) => {
      await page.fill("#email", email);
      await page.click("#loginCode");
      await page.fill("#code", code);
      await page.press("#code", "Enter");
    };
    const passkeyLogin = (email) => async (page) => {
      await page.fill("#email", email);
      await page.click("#loginPasskey");
    };
    const rows = [
      {
        name: "wrong code",
        act: codeLogin(app.email, wrongCode(app.secret)),
        text: "That code is not right. Check the time on your phone and try the next code.",
      },
      {
        // The enrolment used the current step's code.
        name: "used code",
        act: codeLogin(app.email, totpCode(app.secret)),
        text: "That code was already used. Wait for the next one.",
      },
      {
        name: "disabled account",
        act: passkeyLogin(disabled.email),
        text: "This account is disabled. Contact the site's operator.",
      },
      {
        name: "pending account: the gateway's own text",
        act: passkeyLogin(pending.email),
        text: "account registration incomplete; add another authenticator",
      },
      {
        name: "account without a passkey",
        act: passkeyLogin(app.email),
        text: "This account has no passkey. Sign in with a code from your authenticator app.",
      },
      {
        name: "no connection",
        before: (page) => page.route("**/auth/totp/login", (r) => r.abort("connectionrefused")),
        act: codeLogin(app.email, "123456"),
        text: "Cannot reach the server.",
      },
    ];
    for (const row of rows) {
      await withPage(browser, `sentence-${row.name}`, async ({ page }) => {
        await addAuthenticator(page);
        if (row.before) await row.before(page);
        await page.goto(`${gateway.origin}/login`);
        await row.act(page);
        const error = page.locator("#error.msg.err");
        await error.waitFor({ state: "visible", timeout: TIMEOUT });
        assert.equal(await error.textContent(), row.text, row.name);
        assert.equal(await error.getAttribute("role"), "alert");
      });
    }
  });

  test("a used or expired invitation leads to the login page", async () => {
    const used = await appAccount(gateway);
    const expired = uniqueName("old");
    const cases = [
      { link: used.link, line: /^If you registered with this invitation, sign in\./ },
      {
        link: await invite(gateway.origin, `${expired}@example.org`, expired, "-ttl", "-1h"),
        line: /^Ask the site's operator for a new invitation\./,
      },
    ];
    for (const { link, line } of cases) {
      await withPage(browser, "invitation-door", async ({ page }) => {
        await page.goto(link);
        await page.locator("#invite-help").waitFor({ state: "visible", timeout: TIMEOUT });
        assert.match(await page.textContent("#invite-help-text"), line);
        await page.click("#invite-help a");
        await page.waitForURL(`${gateway.origin}/login`);
      });
    }
  });

  test("passkey autofill signs in without a typed address", async () => {
    const username = uniqueName("auto");
    const email = `${username}@example.org`;
    const link = await invite(residentGateway.origin, email, username);
    await withPage(browser, "autofill", async ({ page, apiCalls }) => {
      const authenticator = await addAuthenticator(page);
      await registerPasskey(page, link);
      const [cred] = await authenticator.credentials();
      assert.equal(cred.isResidentCredential, true);

      // The address field offers the passkey; the virtual authenticator picks
      // it as a person would from the suggestions.
      await Promise.all([
        page.waitForURL(`${residentGateway.origin}/`, { timeout: TIMEOUT }),
        page.goto(`${residentGateway.origin}/login`),
      ]);
      assert.equal(await page.textContent("main b"), username);
      const paths = apiCalls.map((c) => c.path);
      assert.ok(paths.includes(AUTOFILL_BEGIN));
      assert.ok(!paths.includes("/auth/webauthn/login/begin"), "no address was sent");
      const finish = apiCalls.findLast((c) => c.path === "/auth/webauthn/login/finish");
      assert.equal("email" in finish.body, false);
      assert.match(finish.body.response.response.userHandle, /^[A-Za-z0-9_-]+$/);
    });
  });

  test("a slow cross-device dialog still finishes 200 seconds later", async () => {
    const username = uniqueName("slow");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);
    await withPage(browser, "slow-dialog", async ({ page }) => {
      await addAuthenticator(page);
      await registerPasskey(page, link);
      // Time passes for the ceremony state alone: 200 s are taken off its
      // remaining life before the browser sees the options.
      let remaining = null;
      await page.route("**/auth/webauthn/login/begin", async (route) => {
        const res = await route.fetch();
        const { txn_id: txn } = await res.json();
        const key = `webauthn:login:${txn}`;
        remaining = Number(redis("TTL", key));
        redis("EXPIRE", key, String(remaining - 200));
        await route.fulfill({ response: res });
      });
      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", email);
      await Promise.all([
        page.waitForURL(`${gateway.origin}/`, { timeout: TIMEOUT }),
        page.click("#loginPasskey"),
      ]);
      assert.ok(remaining > 200, `state lived ${remaining}s`);
    });
  });

  test("reloading the app enrolment keeps the secret already scanned", async () => {
    const username = uniqueName("reload");
    const link = await invite(gateway.origin, `${username}@example.org`, username);
    await withPage(browser, "reload-secret", async ({ page }) => {
      await page.goto(link);
      await page.click("#choose-totp");
      const first = await shownSecret(page);
      await page.reload();
      await page.click("#choose-totp");
      assert.equal(await shownSecret(page), first);
      await page.fill("#totp-code", totpCode(first));
      await page.press("#totp-code", "Enter");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
    });
  });

  test("Enter submits and the focus moves to the next step", async () => {
    const username = uniqueName("keys");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);
    await withPage(browser, "keyboard", async ({ page, apiCalls }) => {
      await page.goto(link);
      await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await focused(page), "choose-passkey");
      // The read-only fields are skipped by Tab.
      assert.deepEqual(
        await page.evaluate(() => ["email", "username"].map((id) => document.getElementById(id).tabIndex)),
        [-1, -1],
      );
      await page.keyboard.press("Tab");
      assert.equal(await focused(page), "choose-totp");
      await page.keyboard.press("Enter");
      const secret = await shownSecret(page);
      assert.equal(await focused(page), "totp-code");
      await page.keyboard.type(totpCode(secret));
      await page.keyboard.press("Enter");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
      assert.equal(await focused(page), "go-login");
      assert.ok(apiCalls.some((c) => c.path === "/auth/totp/setup/finish"));

      await page.goto(`${gateway.origin}/login`);
      await page.focus("#email");
      await page.keyboard.type(email);
      await page.click("#loginCode");
      assert.equal(await focused(page), "code");
      await page.click("#backToEmail");
      assert.equal(await focused(page), "email");
      await page.click("#loginCode");
      await page.keyboard.type(totpCode(secret, 1));
      await Promise.all([
        page.waitForURL(`${gateway.origin}/`, { timeout: TIMEOUT }),
        page.keyboard.press("Enter"),
      ]);
    });
  });

  test("on a phone: a link into the authenticator app, the key in fours, margins", async () => {
    const username = uniqueName("phone");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);
    const phone = await browser.newContext({
      viewport: { width: 375, height: 740 },
      isMobile: true,
      hasTouch: true,
    });
    try {
      const page = await phone.newPage();
      await page.goto(`${gateway.origin}/login`);
      const loginShot = docScreenshot("login-375.png");
      if (loginShot) await page.screenshot({ path: loginShot });
      await page.goto(link);
      await page.click("#choose-totp");
      const secret = await shownSecret(page);
      assert.match(await page.textContent("#secret-display"), /^Or enter manually: ([A-Z2-7]{4} ){7}[A-Z2-7]{4}$/);
      const open = page.locator("#otpauth-link");
      assert.equal(await open.isVisible(), true);
      const href = await open.getAttribute("href");
      assert.ok(href.startsWith("otpauth://totp/Vantrel:"), href);
      assert.equal(new URL(href).searchParams.get("secret"), secret);
      assert.equal(await page.isVisible("#copy-secret"), true);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 375));
      const registerShot = docScreenshot("register-375.png");
      if (registerShot) await page.screenshot({ path: registerShot });

      await page.fill("#totp-code", totpCode(secret));
      await page.click("#totp-verify");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", email);
      await page.click("#loginCode");
      await page.fill("#code", totpCode(secret, 1));
      await Promise.all([page.waitForURL(`${gateway.origin}/`), page.click("#verifyCode")]);
      // The shell keeps a margin on both sides.
      const box = await page.locator("main.card").boundingBox();
      assert.ok(box.x >= 8 && box.x + box.width <= 375 - 8, JSON.stringify(box));
    } finally {
      await phone.close();
    }

    // On a desktop with a mouse the QR code is the way; no app link.
    await withPage(browser, "desktop-no-app-link", async ({ page }) => {
      const other = uniqueName("desk");
      await page.goto(await invite(gateway.origin, `${other}@example.org`, other));
      await page.click("#choose-totp");
      await shownSecret(page);
      assert.equal(await page.isVisible("#otpauth-link"), false);
      assert.equal(await page.isVisible("#copy-secret"), true);
    });
  });
});
