// Shared pieces of the browser journeys: a gateway process of their own with the
// settings a test needs, the invite command, a headless Chromium with a virtual
// WebAuthn authenticator, TOTP codes, and artifacts of failed tests. The test
// runner and assert come from here too, so a journey imports from one place.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { mkdirSync, createWriteStream } from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

export { after, before, describe, test } from "node:test";
export { assert };

// How long a journey waits for one thing the page should show.
export const TIMEOUT = 15000;

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
export const artifactsDir = process.env.E2E_ARTIFACTS || path.join(here, "artifacts");
// tests/e2e/run names the gateway in TARNHOLD_BIN; the invite command is built
// beside it.
export const gatewayBin =
  process.env.TARNHOLD_BIN || path.join(repoRoot, "build/cmd/tarnhold/tarnhold");
export const inviteBin =
  process.env.TARNHOLD_INVITE_BIN || path.resolve(path.dirname(gatewayBin), "../invite/invite");
export const adminBin =
  process.env.TARNHOLD_ADMIN_BIN ||
  path.resolve(path.dirname(gatewayBin), "../tarnhold-admin/tarnhold-admin");

// The servers of scripts/services: the test variables when set, else the
// gateway's own.
const services = {
  TARNHOLD_POSTGRES_DSN:
    process.env.TARNHOLD_TEST_POSTGRES_DSN || process.env.TARNHOLD_POSTGRES_DSN,
  TARNHOLD_REDIS_ADDR: process.env.TARNHOLD_TEST_REDIS_ADDR || process.env.TARNHOLD_REDIS_ADDR,
  TARNHOLD_REDIS_PASSWORD:
    process.env.TARNHOLD_TEST_REDIS_PASSWORD || process.env.TARNHOLD_REDIS_PASSWORD,
};

// Every account name made by one run carries this, so runs never collide in the
// shared database or in the rate-limit windows kept in Redis.
export const runId = randomBytes(4).toString("hex");

export function uniqueName(prefix) {
  return `${prefix}-${runId}-${randomBytes(2).toString("hex")}`;
}

function requireServices() {
  for (const [name, value] of Object.entries(services)) {
    if (!value) {
      throw new Error(`${name} is not set; start the servers with: eval "$(scripts/services start)"`);
    }
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a gateway on a free loopback port. `env` adds or overrides TARNHOLD_
// variables; the begin limits are off and the failed-login window is wide unless
// a test asks otherwise. The gateway's log goes to artifacts/<name>.log.
export async function startGateway(name, env = {}) {
  requireServices();
  const port = await freePort();
  const origin = `http://localhost:${port}`;
  // For requests from node: the listening address itself, whatever localhost
  // resolves to here.
  const direct = `http://127.0.0.1:${port}`;
  mkdirSync(artifactsDir, { recursive: true });
  const log = createWriteStream(path.join(artifactsDir, `${name}.log`));
  const child = spawn(gatewayBin, [], {
    env: {
      ...process.env,
      ...services,
      TARNHOLD_ENV: "dev",
      TARNHOLD_HTTP_ADDR: `127.0.0.1:${port}`,
      TARNHOLD_SESSION_HMAC_KEY: randomBytes(32).toString("hex"),
      TARNHOLD_WEBAUTHN_RP_ID: "localhost",
      TARNHOLD_WEBAUTHN_RP_ORIGINS: origin,
      TARNHOLD_ALLOWED_ORIGINS: origin,
      TARNHOLD_RATELIMIT_REGISTER_BEGIN: "0",
      TARNHOLD_RATELIMIT_LOGIN_BEGIN: "0",
      TARNHOLD_RATELIMIT_LOGIN_FINISH: "1000",
      TARNHOLD_MIN_CREDENTIALS: "1",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.pipe(log);
  child.stderr.pipe(log);
  let exited = null;
  child.on("exit", (code, signal) => {
    exited = { code, signal };
  });

  const deadline = Date.now() + 20000;
  for (;;) {
    if (exited) {
      throw new Error(`gateway ${name} exited early (${JSON.stringify(exited)}); see its log`);
    }
    try {
      const res = await fetch(`${direct}/healthz`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`gateway ${name} did not answer /healthz within 20s`);
    }
    await sleep(100);
  }

  return {
    origin,
    direct,
    async stop() {
      if (exited) return;
      const done = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 12000);
      await done;
      clearTimeout(timer);
    },
  };
}

// Runs the invite command and returns the registration link it prints.
export async function invite(origin, email, username, ...extra) {
  requireServices();
  const { stdout } = await promisify(execFile)(
    inviteBin,
    ["-email", email, "-username", username, "-base-url", origin, ...extra],
    { env: { ...process.env, ...services } },
  );
  const link = stdout.trim();
  if (!link.startsWith(`${origin}/register?token=`)) {
    throw new Error(`unexpected invite output: ${stdout}`);
  }
  return link;
}

// POST to a gateway from outside the browser, as its pages would; the reply's
// JSON, which must come with a 200.
export async function api(gateway, path, body) {
  const res = await fetch(gateway.direct + path, {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: gateway.origin },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${path}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Registers a passkey of the page's authenticator through an invitation or
// recovery link and waits for the page to confirm it.
export async function registerPasskey(page, link) {
  await page.goto(link);
  await page.locator("#form").waitFor({ state: "visible", timeout: TIMEOUT });
  await page.click("#choose-passkey");
  await page.click("#btn1");
  await page.locator("#done").waitFor({ state: "visible", timeout: TIMEOUT });
}

// Runs tarnhold-admin against the test database; returns its standard output.
export async function admin(...args) {
  requireServices();
  const { stdout } = await promisify(execFile)(adminBin, args, {
    env: { ...process.env, ...services },
  });
  return stdout;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TARNHOLD_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A page of its own context, with a record of every CSP violation and page
// error and of the requests it sends to the gateway's API.
export async function openPage(browser) {
  const context = await browser.newContext({ viewport: { width: 900, height: 760 } });
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  const problems = [];
  const apiCalls = [];
  page.on("console", (msg) => {
    const text = msg.text();
    if (/Content[- ]Security[- ]Policy|Refused to (execute|apply|load|connect)/i.test(text)) {
      problems.push(`console: ${text}`);
    }
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  // The page reports each violation as an event too; record those as well.
  await context.exposeBinding("__reportViolation", (_source, text) => problems.push(text));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__reportViolation(`violation: ${e.violatedDirective} blocked ${e.blockedURI}`);
    });
  });
  page.on("request", (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith("/auth/") || url.pathname.startsWith("/api/")) {
      let body = null;
      try {
        body = req.postDataJSON();
      } catch {
        body = req.postData();
      }
      apiCalls.push({ method: req.method(), path: url.pathname, query: url.search, body });
    }
  });
  return { context, page, problems, apiCalls };
}

// A virtual CTAP2 platform authenticator with resident keys and user
// verification, attached to the page through the DevTools protocol, so that
// the browser makes and uses real passkeys.
export async function addAuthenticator(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2",
      transport: "internal",
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  return {
    id: authenticatorId,
    cdp,
    async credentials() {
      const { credentials } = await cdp.send("WebAuthn.getCredentials", { authenticatorId });
      return credentials;
    },
    async setUserVerified(isUserVerified) {
      await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified });
    },
    async setResponseOverrides(bits) {
      await cdp.send("WebAuthn.setResponseOverrideBits", { authenticatorId, ...bits });
    },
    async remove() {
      await cdp.send("WebAuthn.removeVirtualAuthenticator", { authenticatorId });
    },
  };
}

function base32Decode(text) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, "").toUpperCase()) {
    const idx = alphabet.indexOf(ch);
    if (idx < 0) throw new Error(`not base32: ${ch}`);
    value = (value << 5) | idx;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

// RFC 6238 code (HMAC-SHA1, 30-second steps, 6 digits) for the step that is
// `stepOffset` steps away from now.
export function totpCode(secret, stepOffset = 0, now = Date.now()) {
  const counter = Math.floor(now / 1000 / 30) + stepOffset;
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(counter));
  const mac = createHmac("sha1", base32Decode(secret)).update(msg).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const binary = mac.readUInt32BE(offset) & 0x7fffffff;
  return String(binary % 1000000).padStart(6, "0");
}

// A six-digit code that no step of the acceptance window (one on either side)
// produces for this secret.
export function wrongCode(secret) {
  const valid = new Set([-1, 0, 1, 2].map((d) => totpCode(secret, d)));
  let candidate = 0;
  while (valid.has(String(candidate).padStart(6, "0"))) candidate++;
  return String(candidate).padStart(6, "0");
}

// Runs `fn` with a fresh page; on failure keeps a screenshot of the page in
// artifacts/. Always checks that no CSP violation or page error happened.
export async function withPage(browser, name, fn) {
  const session = await openPage(browser);
  try {
    await fn(session);
  } catch (err) {
    mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name.replace(/[^A-Za-z0-9_-]+/g, "_")}.png`);
    await session.page.screenshot({ path: file, fullPage: true }).catch(() => {});
    throw err;
  } finally {
    await session.context.close().catch(() => {});
  }
  if (session.problems.length) {
    throw new Error(`browser reported problems:\n${session.problems.join("\n")}`);
  }
}

// After a sign-in action on the login page: true once the page has left for
// the application (or the accepted return target), false when it shows an
// error instead.
export async function signInOutcome(page, timeout = TIMEOUT) {
  const left = page
    .waitForURL((url) => url.pathname !== "/login", { timeout })
    .then(() => true, () => null);
  const failed = page
    .locator("#error:not(:empty)")
    .waitFor({ state: "visible", timeout })
    .then(() => false, () => null);
  const outcome = await Promise.race([left, failed]);
  if (outcome === null) throw new Error("the sign-in neither succeeded nor failed in time");
  return outcome;
}

// Where the README's screenshots go when TARNHOLD_E2E_SCREENSHOTS names a
// directory; null otherwise.
export function docScreenshot(file) {
  const dir = process.env.TARNHOLD_E2E_SCREENSHOTS;
  if (!dir) return null;
  const abs = path.resolve(repoRoot, dir);
  mkdirSync(abs, { recursive: true });
  return path.join(abs, file);
}
