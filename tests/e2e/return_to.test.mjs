// Return after sign-in: the login page's own check of return_to decides the
// shared table of cases exactly as the gateway does, and a passkey sign-in
// follows a target only when the gateway accepted it.
import { readFileSync } from "node:fs";
import path from "node:path";
import {
  addAuthenticator, after, assert, before, describe, invite, launchBrowser, repoRoot, startGateway,
  test, TIMEOUT, uniqueName, withPage,
} from "./journey-kit.mjs";

const table = JSON.parse(readFileSync(path.join(repoRoot, "tests/data/return_to_cases.json"), "utf8"));

describe("return after sign-in", () => {
  let browser;
  let gateway;

  before(async () => {
    [gateway, browser] = await Promise.all([
      startGateway("return-to-gateway", { TARNHOLD_RETURN_ORIGINS: table.origins.join(",") }),
      launchBrowser(),
    ]);
  });

  after(async () => {
    await browser?.close();
    await gateway?.stop();
  });

  test("the page decides every case of the shared table as the gateway does", async () => {
    await withPage(browser, "return-to-table", async ({ page }) => {
      await page.goto(`${gateway.origin}/login`);
      const got = await page.evaluate(
        ({ cases, origins }) => cases.map((c) => acceptReturnTo(c.value, origins)),
        table,
      );
      table.cases.forEach((c, i) => {
        assert.equal(got[i], c.accepted ? c.value : null, JSON.stringify(c.value));
      });
    });
  });

  test("a passkey sign-in goes back to an accepted target and ignores a refused one", async () => {
    const username = uniqueName("ret");
    const email = `${username}@example.org`;
    const link = await invite(gateway.origin, email, username);

    await withPage(browser, "return-to-journey", async ({ page, apiCalls }) => {
      await addAuthenticator(page);
      await page.goto(link);
      await page.click("#choose-passkey");
      await page.click("#btn1");
      await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });

      // Accepted: a path of the gateway; the browser ends up there signed in.
      const target = "/projects/x?tab=2&q=a%20b";
      await page.goto(`${gateway.origin}/login?return_to=${encodeURIComponent(target)}`);
      await page.fill("#email", email);
      await Promise.all([
        page.waitForURL(`${gateway.origin}${target}`, { timeout: TIMEOUT }),
        page.click("#loginPasskey"),
      ]);
      assert.equal(await page.textContent("main b"), username);
      const finish = apiCalls.findLast((c) => c.path === "/auth/webauthn/login/finish");
      assert.equal(finish.body.return_to, target);

      // Refused: another site; the page leads to the application instead.
      const evil = "//evil.example/steal";
      await page.goto(`${gateway.origin}/login?return_to=${encodeURIComponent(evil)}`);
      await page.fill("#email", email);
      await Promise.all([
        page.waitForURL(`${gateway.origin}/`, { timeout: TIMEOUT }),
        page.click("#loginPasskey"),
      ]);
      assert.equal(await page.textContent("main b"), username);
    });
  });
});
