// Automated accessibility check (axe-core) of every page in each of its
// states, on a desktop and a phone-sized screen: no serious or critical
// violation, colour contrast at WCAG 2.1 AA included.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import {
  addAuthenticator, after, assert, before, describe, invite, launchBrowser, startGateway, test,
  TIMEOUT, uniqueName, withPage,
} from "./journey-kit.mjs";
import { createUser } from "./lib/gateway.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Runs axe in the page (through the DevTools protocol, so the page's policy
// does not apply to it) and returns the serious and critical violations.
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const result = await page.evaluate(() =>
    window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      resultTypes: ["violations"],
    }),
  );
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

describe("accessibility", () => {
  let browser;
  let gateway;
  let gateway2;

  before(async () => {
    [gateway, gateway2, browser] = await Promise.all([
      startGateway("a11y"),
      startGateway("a11y-threshold2", { TARNHOLD_MIN_CREDENTIALS: "2" }),
      launchBrowser(),
    ]);
  });
  after(async () => {
    await browser?.close();
    await Promise.all([gateway?.stop(), gateway2?.stop()]);
  });

  // Each state is reached by its steps and checked at both widths.
  async function check(name, steps) {
    for (const width of [900, 375]) {
      await withPage(browser, `a11y-${name}-${width}`, async ({ page }) => {
        await page.setViewportSize({ width, height: 760 });
        await addAuthenticator(page);
        await steps(page);
        assert.deepEqual(await violations(page), [], `${name} at ${width} px`);
      });
    }
  }

  test("login page", async () => {
    await check("login", async (page) => {
      await page.goto(`${gateway.origin}/login`);
    });
    await check("login-error", async (page) => {
      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", `${uniqueName("nobody")}@example.org`);
      await page.click("#loginPasskey");
      await page.locator("#error.msg.err").waitFor({ timeout: TIMEOUT });
    });
    await check("login-code", async (page) => {
      await page.goto(`${gateway.origin}/login`);
      await page.fill("#email", "someone@example.org");
      await page.click("#loginCode");
      await page.click("#verifyCode");
      await page.locator("#error.msg.err").waitFor({ timeout: TIMEOUT });
    });
  });

  test("registration page", async () => {
    const fresh = async (gw) => {
      const name = uniqueName("a11y");
      return invite(gw.origin, `${name}@example.org`, name);
    };
    await check("register-no-token", async (page) => {
      await page.goto(`${gateway.origin}/register`);
    });
    await check("register-expired", async (page) => {
      const name = uniqueName("old");
      await page.goto(await invite(gateway.origin, `${name}@example.org`, name, "-ttl", "-1h"));
      await page.locator("#invite-help").waitFor({ timeout: TIMEOUT });
    });
    await check("register-chooser", async (page) => {
      await page.goto(await fresh(gateway));
      await page.locator("#form").waitFor({ timeout: TIMEOUT });
    });
    await check("register-step2", async (page) => {
      await page.goto(await fresh(gateway2));
      await page.click("#choose-passkey");
      await page.click("#btn1");
      await page.locator("#step2.active").waitFor({ timeout: TIMEOUT });
    });
    await check("register-app", async (page) => {
      await page.goto(await fresh(gateway));
      await page.click("#choose-totp");
      await page.locator("#qr-wrap img").waitFor({ timeout: TIMEOUT });
      await page.fill("#totp-code", "000000");
      await page.click("#totp-verify");
      await page.locator("#error.msg.err").waitFor({ timeout: TIMEOUT });
    });
    await check("register-done", async (page) => {
      await page.goto(await fresh(gateway));
      await page.click("#choose-passkey");
      await page.click("#btn1");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
    });
  });

  test("account page and application shell", async () => {
    const user = createUser("a11y");
    // A session from the development endpoint of this gateway.
    const res = await fetch(`${gateway.direct}/debug/session`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: gateway.origin },
      body: JSON.stringify({ user_id: user.id }),
    });
    assert.equal(res.status, 201);
    const sid = /^sid=([^;]+);/.exec(res.headers.get("set-cookie"))[1];
    const open = async (page, path) => {
      await page.context().addCookies([{ name: "sid", value: sid, url: gateway.origin }]);
      await page.goto(`${gateway.origin}${path}`);
    };
    await check("account", async (page) => {
      await open(page, "/account");
      await page.locator("#sessions li").first().waitFor({ timeout: TIMEOUT });
    });
    await check("account-error", async (page) => {
      await page.route("**/auth/totp/add/begin", (r) =>
        r.fulfill({ status: 503, contentType: "text/plain", body: "service unavailable\n" }));
      await open(page, "/account");
      await page.locator("#sessions li").first().waitFor({ timeout: TIMEOUT });
      await page.click("#setupApp");
      await page.locator("#message.err").waitFor({ timeout: TIMEOUT });
    });
    await check("shell", async (page) => {
      await open(page, "/");
      await page.locator("#status", { hasText: "finished" }).waitFor({ timeout: TIMEOUT });
    });
  });
});
