// Shared by the login, registration and account pages (inserted into each
// page's own script): talking to the gateway, turning its refusals into
// sentences for people, and the WebAuthn JSON forms.
const pages = (function () {
  // A refusal of the gateway, kept with what is needed to word it.
  class Refusal extends Error {
    constructor(path, status, text, retryAfter) {
      super(text);
      this.path = path;
      this.status = status;
      this.text = text;
      this.retryAfter = retryAfter;
    }
  }

  // The browser could not reach the gateway at all.
  class Unreachable extends Error {}

  const CHECK_CODE = "That code is not right. Check the time on your phone and try the next code.";
  const CODE_USED = "That code was already used. Wait for the next one.";
  const DISABLED = "This account is disabled. Contact the site's operator.";
  const SIGN_IN_FAILED = "That did not work. Check your address and try again, or sign in another way.";
  const DIALOG_CLOSED = "The passkey dialog was closed. Try again.";
  const START_AGAIN = "This step took too long. Start again.";

  // (path, status, gateway text) to a sentence. The first row that matches
  // wins; "*" matches any path and a missing text any text.
  const TABLE = [
    ["*", 401, "invalid code", CHECK_CODE],
    ["*", 401, "code already used", CODE_USED],
    ["*", 403, "account disabled", DISABLED],
    ["/auth/totp/login", 401, "invalid credentials", SIGN_IN_FAILED],
    ["/auth/webauthn/login/finish", 401, "login failed",
     "That passkey was not accepted. Try again or use another sign-in method."],
    ["*", 400, "transaction expired or unknown", START_AGAIN],
    ["*", 400, "no TOTP secret found; start setup first", START_AGAIN],
    ["/auth/webauthn/login/begin", 400,
     "no passkey registered; sign in with your authenticator app",
     "This account has no passkey. Sign in with a code from your authenticator app."],
    ["*", 409, "passkey already registered", "This passkey is already registered. Use another one."],
    ["*", 409, "email or username already taken",
     "That address or username belongs to another account. Contact the site's operator."],
    ["*", 409, "cannot remove the last authenticator",
     "This is your last way to sign in, so it cannot be removed. Add another one first."],
    ["*", 400, "invalid or expired invite",
     "This invitation link is no longer valid. Ask the site's operator for a new one."],
    ["*", 403, "registration requires an invite",
     "Registration needs an invitation link. Ask the site's operator for one."],
    ["*", 400, "invalid credential response", "The passkey's answer was not understood. Try again."],
    ["*", 400, "credential verification failed",
     "The passkey could not be checked. Try again or use another passkey."],
    ["*", 500, undefined, "Something went wrong on the server. Try again in a moment."],
    ["*", 502, undefined, "The server is not available right now. Try again in a moment."],
    ["*", 503, undefined, "The server is not available right now. Try again in a moment."],
    ["*", 504, undefined, "The server is not available right now. Try again in a moment."],
  ];

  // Endpoints that judge an authenticator-app code: their 429 is the
  // account's code budget, which a stranger can spend.
  const CODE_PATHS = ["/auth/totp/login", "/auth/totp/setup/finish", "/auth/totp/add/finish"];

  function minutes(retryAfter) {
    const seconds = Number(retryAfter);
    if (!Number.isFinite(seconds) || seconds <= 0) return 1;
    return Math.max(1, Math.ceil(seconds / 60));
  }

  // The sentence for a failure of any kind. Unknown refusals keep the
  // gateway's own text; nothing shows a reason phrase or an exception text.
  function describe(err) {
    if (err instanceof Refusal) {
      if (err.status === 429) {
        const n = minutes(err.retryAfter);
        const wait = "Try again in " + n + (n === 1 ? " minute." : " minutes.");
        if (CODE_PATHS.includes(err.path)) {
          return "Too many wrong codes were entered for this account. " + wait +
                 " If they were not yours, someone knows your address: sign in with a passkey " +
                 "if you have one, or ask the site's operator for a recovery link, which still " +
                 "works.";
        }
        return "Too many attempts. " + wait;
      }
      for (const [path, status, text, sentence] of TABLE) {
        if ((path === "*" || path === err.path) && status === err.status &&
            (text === undefined || text === err.text)) {
          return sentence;
        }
      }
      if (err.text) return err.text;
      return "The server refused the request (" + err.status + "). Try again.";
    }
    if (err instanceof Unreachable) return "Cannot reach the server.";
    // The WebAuthn dialog: closed, timed out or refused by the browser.
    if (err && (err.name === "NotAllowedError" || err.name === "AbortError")) return DIALOG_CLOSED;
    if (err && err.name === "InvalidStateError") {
      return "This authenticator is already registered. Use another one.";
    }
    if (err && err.name === "SecurityError") {
      return "The browser refused passkeys on this address. Contact the site's operator.";
    }
    return "Something went wrong in the page. Reload it and try again.";
  }

  // Sends a request to the gateway (same origin, so a session cookie in the
  // reply is kept) and returns the reply's JSON object. Refusals are plain
  // text (a few are JSON with "error"); they fail with a Refusal.
  async function call(method, path, body) {
    const init = { method, credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new Unreachable("fetch failed");
    }
    const text = await res.text().catch(() => "");
    let data = null;
    try {
      data = JSON.parse(text);
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      let reason = text.trim();
      if (data && typeof data === "object" && typeof data.error === "string") reason = data.error;
      throw new Refusal(path.split("?")[0], res.status, reason, res.headers.get("Retry-After"));
    }
    return data !== null && typeof data === "object" ? data : {};
  }

  function post(path, body) {
    return call("POST", path, body);
  }

  function b64urlToBytes(text) {
    let b64 = text.replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4 !== 0) b64 += "=";
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  function bytesToB64url(buffer) {
    const bytes = new Uint8Array(buffer);
    let bin = "";
    for (let i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
    return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  const PKC = window.PublicKeyCredential;

  // The gateway's creation options as the browser wants them.
  function creationOptions(publicKey) {
    if (PKC && typeof PKC.parseCreationOptionsFromJSON === "function") {
      return { publicKey: PKC.parseCreationOptionsFromJSON(publicKey) };
    }
    const pk = Object.assign({}, publicKey);
    pk.challenge = b64urlToBytes(pk.challenge);
    pk.user = Object.assign({}, pk.user, { id: b64urlToBytes(pk.user.id) });
    if (pk.excludeCredentials) {
      pk.excludeCredentials = pk.excludeCredentials.map((c) =>
        Object.assign({}, c, { id: b64urlToBytes(c.id) }));
    }
    return { publicKey: pk };
  }

  function requestOptions(publicKey) {
    if (PKC && typeof PKC.parseRequestOptionsFromJSON === "function") {
      return { publicKey: PKC.parseRequestOptionsFromJSON(publicKey) };
    }
    const pk = Object.assign({}, publicKey);
    pk.challenge = b64urlToBytes(pk.challenge);
    if (pk.allowCredentials) {
      pk.allowCredentials = pk.allowCredentials.map((c) =>
        Object.assign({}, c, { id: b64urlToBytes(c.id) }));
    }
    return { publicKey: pk };
  }

  // A credential in its JSON form: the browser's own toJSON() where there is
  // one, else the same members built by hand, with response(cred.response)
  // giving the ceremony's own response members. rawId is the id text.
  function credentialJSON(cred, response) {
    let json;
    if (typeof cred.toJSON === "function") {
      json = cred.toJSON();
    } else {
      json = {
        id: cred.id,
        type: cred.type,
        response: response(cred.response),
        authenticatorAttachment: cred.authenticatorAttachment || undefined,
        clientExtensionResults: cred.getClientExtensionResults ?
          cred.getClientExtensionResults() : {},
      };
    }
    json.rawId = cred.id;
    return json;
  }

  function registrationJSON(cred) {
    return credentialJSON(cred, (r) => {
      const out = {
        attestationObject: bytesToB64url(r.attestationObject),
        clientDataJSON: bytesToB64url(r.clientDataJSON),
      };
      if (typeof r.getTransports === "function") out.transports = r.getTransports();
      return out;
    });
  }

  function assertionJSON(cred) {
    const json = credentialJSON(cred, (r) => {
      const out = {
        authenticatorData: bytesToB64url(r.authenticatorData),
        clientDataJSON: bytesToB64url(r.clientDataJSON),
        signature: bytesToB64url(r.signature),
      };
      if (r.userHandle) out.userHandle = bytesToB64url(r.userHandle);
      return out;
    });
    if (json.response.userHandle === null) delete json.response.userHandle;
    return json;
  }

  // Shows a message in box (role="alert" for errors, "status" for success,
  // both set in the markup); text only, never markup.
  function show(box, text, ok) {
    box.className = "msg " + (ok ? "ok" : "err");
    box.textContent = text;
  }

  function hide(box) {
    box.className = "hidden";
    box.textContent = "";
  }

  return {
    Refusal, describe, call, post, b64urlToBytes, bytesToB64url, creationOptions,
    requestOptions, registrationJSON, assertionJSON, show, hide,
  };
})();
