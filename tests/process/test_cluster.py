"""Two gateway processes sharing one PostgreSQL and one Redis.

A ceremony begun on one process finishes on the other, a session issued by one
is honoured by both, and the per-address limiter counts requests to both.

Needs the servers of scripts/services (TARNHOLD_TEST_* variables), the gateway
(TARNHOLD_BIN), the invite command (INVITE_BIN) and softauthn-cli (SOFTAUTHN_CLI).
"""
import http.client
import json
import os
import secrets
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("TARNHOLD_BIN", "")
INVITE_BIN = os.environ.get("INVITE_BIN", "")
SOFTAUTHN_CLI = os.environ.get("SOFTAUTHN_CLI", "")
ORIGIN = "http://localhost:8080"
RP_ID = "localhost"
REGISTER_BEGIN_LIMIT = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fresh_ip():
    """A client address of its own for each test run, so that limiter keys left in the
    shared Redis by earlier runs never count."""
    b = secrets.token_bytes(3)
    return f"10.{b[0]}.{b[1]}.{b[2]}"


def gateway_env(port):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "TARNHOLD_HTTP_ADDR": f"127.0.0.1:{port}",
        "TARNHOLD_POSTGRES_DSN": os.environ["TARNHOLD_TEST_POSTGRES_DSN"],
        "TARNHOLD_REDIS_ADDR": os.environ["TARNHOLD_TEST_REDIS_ADDR"],
        "TARNHOLD_REDIS_PASSWORD": os.environ["TARNHOLD_TEST_REDIS_PASSWORD"],
        # Both processes must sign and check cookies with the same key.
        "TARNHOLD_SESSION_HMAC_KEY": "c" * 32,
        "TARNHOLD_ALLOWED_ORIGINS": ORIGIN,
        "TARNHOLD_WEBAUTHN_RP_ID": RP_ID,
        "TARNHOLD_WEBAUTHN_RP_ORIGINS": ORIGIN,
        "TARNHOLD_RATELIMIT_REGISTER_BEGIN": str(REGISTER_BEGIN_LIMIT),
        "TARNHOLD_MIN_CREDENTIALS": "1",
        "TARNHOLD_ENV": "prod",
    }


class Gateway:
    def __init__(self, name):
        self.name = name
        self.port = free_port()
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([BIN], env=gateway_env(self.port), stdout=self.log,
                                     stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"gateway {name} exited:\n{self.output()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"gateway {name} did not start listening")

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=20)

    def request(self, method, path, body=None, ip="127.0.0.1", cookie=None):
        """Returns (status, headers as a dict of lower-case names, body bytes)."""
        headers = {"Origin": ORIGIN, "X-Forwarded-For": ip, "User-Agent": "cluster-test"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if cookie is not None:
            headers["Cookie"] = cookie
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def post_json(self, path, body, ip, want=200):
        status, headers, data = self.request("POST", path, body, ip)
        if status != want:
            raise AssertionError(f"{self.name} POST {path}: {status} {data!r}, want {want}")
        return headers, json.loads(data) if want == 200 else data


def softauthn(args, stdin_json):
    p = subprocess.run([SOFTAUTHN_CLI, *args, "--rp-id", RP_ID, "--origin", ORIGIN],
                       input=json.dumps(stdin_json), capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(f"softauthn-cli {args[0]} failed: {p.stderr}")
    return json.loads(p.stdout)


def create_invite(email, username):
    env = dict(os.environ, TARNHOLD_POSTGRES_DSN=os.environ["TARNHOLD_TEST_POSTGRES_DSN"])
    p = subprocess.run([INVITE_BIN, "-email", email, "-username", username,
                        "-base-url", ORIGIN, "-ttl", "1h"],
                       env=env, capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(f"invite failed: {p.stderr}")
    link = p.stdout.strip()
    prefix = ORIGIN + "/register?token="
    if not link.startswith(prefix):
        raise AssertionError(f"unexpected invite link {link!r}")
    return link[len(prefix):]


class TwoGateways(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [name for name in ("TARNHOLD_BIN", "INVITE_BIN", "SOFTAUTHN_CLI",
                                     "TARNHOLD_TEST_POSTGRES_DSN", "TARNHOLD_TEST_REDIS_ADDR",
                                     "TARNHOLD_TEST_REDIS_PASSWORD") if not os.environ.get(name)]
        if missing:
            raise AssertionError("missing environment: " + ", ".join(missing) +
                                 " (run through ctest after `eval \"$(scripts/services start)\"`)")
        cls.a = Gateway("A")
        try:
            cls.b = Gateway("B")
        except Exception:
            cls.a.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        codes = (cls.a.stop(), cls.b.stop())
        if codes != (0, 0):
            raise AssertionError(f"exit statuses {codes}:\n{cls.a.output()}\n{cls.b.output()}")

    def login(self, begin_on, finish_on, email, key, ip):
        _, begun = begin_on.post_json("/auth/webauthn/login/begin", {"email": email}, ip)
        assertion = softauthn(["assert", "--key", key], begun)
        headers, done = finish_on.post_json(
            "/auth/webauthn/login/finish", {"txn_id": begun["txn_id"], "response": assertion}, ip)
        cookie = headers.get("set-cookie", "").split(";", 1)[0]
        self.assertTrue(cookie.startswith("sid=" + done["session_id"] + "."), headers)
        return done, cookie

    def test_ceremonies_cross_processes_and_sessions_are_shared(self):
        tag = secrets.token_hex(4)
        email, username = f"cluster-{tag}@example.org", f"cl-{tag}"
        token = create_invite(email, username)
        ip = fresh_ip()
        a, b = self.a, self.b

        with tempfile.TemporaryDirectory() as tmp:
            key = os.path.join(tmp, "passkey.json")
            _, begun = a.post_json("/auth/webauthn/register/begin",
                                   {"email": email, "invite_token": token}, ip)
            self.assertEqual(begun["enrolled_count"], 0)
            credential = softauthn(["register", "--key-out", key], begun)
            _, finished = b.post_json(
                "/auth/webauthn/register/finish",
                {"txn_id": begun["txn_id"], "response": credential, "invite_token": token}, ip)
            self.assertEqual(finished, {"enrolled_count": 1, "session_issued": False,
                                        "status": "active", "user_id": begun["user_id"]})
            # The ceremony state was taken by B; A cannot finish the same transaction again.
            text = a.post_json("/auth/webauthn/register/finish",
                               {"txn_id": begun["txn_id"], "response": credential}, ip, want=400)[1]
            self.assertEqual(text, b"transaction expired or unknown\n")
            # Registration consumed the invitation for both processes.
            status, _, _ = a.request("GET", "/api/invite?token=" + token, ip=ip)
            self.assertEqual(status, 410)

            # Two logins, each begun on one process and finished on the other; the second
            # needs the sign count that the first stored.
            for begin_on, finish_on in ((b, a), (a, b)):
                done, cookie = self.login(begin_on, finish_on, email, key, ip)
                self.assertEqual((done["user_id"], done["username"]),
                                 (begun["user_id"], username))
                for g in (a, b):
                    status, _, body = g.request("GET", "/whoami", ip=ip, cookie=cookie)
                    self.assertEqual(status, 200, (g.name, body))
                    who = json.loads(body)
                    self.assertEqual((who["user_id"], who["username"]),
                                     (begun["user_id"], username), g.name)
            with open(key) as f:
                self.assertEqual(json.load(f)["sign_count"], 2)

    def test_register_begin_limit_counts_across_processes(self):
        ip = fresh_ip()
        body = {"email": f"nobody-{secrets.token_hex(4)}@example.org"}
        # Allowed requests are counted whatever the handler answers (here: no invitation).
        for g in (self.a, self.b)[:REGISTER_BEGIN_LIMIT]:
            status, _, text = g.request("POST", "/auth/webauthn/register/begin", body, ip)
            self.assertEqual((status, text), (403, b"registration requires an invite\n"), g.name)
        for g in (self.a, self.b):
            status, headers, text = g.request("POST", "/auth/webauthn/register/begin", body, ip)
            self.assertEqual((status, text), (429, b"rate limited\n"), g.name)
            self.assertTrue(1 <= int(headers["retry-after"]) <= 3600, headers)
        # Another address has its own window.
        status, _, _ = self.b.request("POST", "/auth/webauthn/register/begin", body, fresh_ip())
        self.assertEqual(status, 403)


if __name__ == "__main__":
    unittest.main()
