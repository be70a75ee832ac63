"""Monitoring of a running gateway: the metrics listener and its counters, the
readiness check with PostgreSQL and Redis up, down and back, request ids on
replies and on the log records of one request.

Needs what test_cluster needs, and promtool (Debian package prometheus).
"""
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from test_cluster import (BIN, ORIGIN, Gateway, create_invite, free_port, fresh_ip,
                          gateway_env, softauthn)

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_metrics(text):
    """{(name, frozenset of label pairs): value} of every sample."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError(f"not a sample line: {line!r}")
        labels = frozenset(LABEL.findall(m.group(3) or ""))
        out[(m.group(1), labels)] = float(m.group(4))
    return out


def key(name, **labels):
    return (name, frozenset(labels.items()))


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class Proxy:
    """A TCP relay in front of a server that the test can take down (connections
    cut, new ones refused) and bring back on the same port."""

    def __init__(self, target_host, target_port):
        self.target = (target_host, target_port)
        self.port = free_port()
        self.conns = []
        self.lock = threading.Lock()
        self.listener = None
        self.up()

    def up(self):
        self.listener = socket.create_server(("127.0.0.1", self.port), reuse_port=False)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def down(self):
        # shutdown wakes the thread blocked in accept; close alone would not.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.conns.clear()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.conns += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class MonitoredGateway(Gateway):
    """A gateway with a metrics listener; extra variables override the defaults."""

    def __init__(self, name, **extra):
        self.name = name
        self.port = free_port()
        self.metrics_port = free_port()
        env = gateway_env(self.port)
        env["TARNHOLD_METRICS_ADDR"] = f"127.0.0.1:{self.metrics_port}"
        env.update({k: str(v) for k, v in extra.items()})
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([BIN], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     text=True)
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


class Configuration(unittest.TestCase):
    def test_metrics_address_and_log_level_are_checked_with_the_rest(self):
        port = free_port()
        cases = [
            ({"TARNHOLD_METRICS_ADDR": f"127.0.0.1:{port}"},
             "TARNHOLD_METRICS_ADDR must differ from TARNHOLD_HTTP_ADDR"),
            ({"TARNHOLD_METRICS_ADDR": f":{port}"},
             "TARNHOLD_METRICS_ADDR must differ from TARNHOLD_HTTP_ADDR"),
            ({"TARNHOLD_LOG_LEVEL": "verbose"},
             'TARNHOLD_LOG_LEVEL must be \\"debug\\", \\"info\\", \\"warn\\" or \\"error\\"'),
        ]
        for extra, message in cases:
            env = dict(gateway_env(port), **extra)
            p = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=20)
            self.assertEqual(p.returncode, 1, extra)
            self.assertEqual(p.stdout, "")
            self.assertIn(message, p.stderr)


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = MonitoredGateway("M", TARNHOLD_RATELIMIT_LOGIN_BEGIN=1)

    @classmethod
    def tearDownClass(cls):
        if cls.g.stop() != 0:
            raise AssertionError(cls.g.output())

    def metrics_port(self):
        return self.g.metrics_port

    def scrape(self):
        status, headers, body = get(f"http://127.0.0.1:{self.metrics_port()}/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return body.decode()

    def test_counters_move_exactly_and_promtool_accepts_the_output(self):
        g = self.g
        tag = secrets.token_hex(4)
        email, username = f"metrics-{tag}@example.org", f"m-{tag}"
        token = create_invite(email, username)
        ip = fresh_ip()
        before = parse_metrics(self.scrape())
        with tempfile.TemporaryDirectory() as tmp:
            passkey = os.path.join(tmp, "passkey.json")
            _, begun = g.post_json("/auth/webauthn/register/begin",
                                   {"email": email, "invite_token": token}, ip)
            credential = softauthn(["register", "--key-out", passkey], begun)
            g.post_json("/auth/webauthn/register/finish",
                        {"txn_id": begun["txn_id"], "response": credential, "invite_token": token},
                        ip)
            # A passkey sign-in; the login-begin limit of 1 is now used up for this address.
            _, begun = g.post_json("/auth/webauthn/login/begin", {"email": email}, ip)
            assertion = softauthn(["assert", "--key", passkey], begun)
            headers, _ = g.post_json("/auth/webauthn/login/finish",
                                     {"txn_id": begun["txn_id"], "response": assertion}, ip)
        # Signing out ends the session; signing out everywhere with the dead
        # cookie finds no session and is not a sign-out.
        cookie = headers["set-cookie"].split(";", 1)[0]
        self.assertEqual(g.request("POST", "/auth/logout", {}, ip, cookie)[0], 200)
        self.assertEqual(g.request("POST", "/auth/logout/all", {}, ip, cookie)[0], 200)
        # A limiter refusal, a refused code and a method the route does not serve.
        self.assertEqual(g.request("POST", "/auth/webauthn/login/begin", {"email": email}, ip)[0],
                         429)
        status, _, _ = g.request("POST", "/auth/totp/login", {"email": email, "code": "000000"}, ip)
        self.assertIn(status, (400, 401))
        self.assertEqual(g.request("POST", "/healthz", None, ip)[0], 405)
        text = self.scrape()
        after = parse_metrics(text)

        def delta(name, **labels):
            k = key(name, **labels)
            return after.get(k, 0) - before.get(k, 0)

        want = {
            key("tarnhold_signins_total", method="passkey", result="ok"): 1,
            key("tarnhold_signins_total", method="passkey", result="refused"): 0,
            key("tarnhold_signins_total", method="code", result="refused"): 1,
            key("tarnhold_signins_total", method="code", result="ok"): 0,
            key("tarnhold_registrations_total", method="passkey", result="ok"): 1,
            key("tarnhold_activations_total"): 1,
            key("tarnhold_sessions_issued_total"): 1,
            key("tarnhold_signouts_total", scope="session"): 1,
            key("tarnhold_signouts_total", scope="all"): 0,
            key("tarnhold_sessions_revoked_total", cause="signout"): 1,
            key("tarnhold_sessions_revoked_total", cause="signout_all"): 0,
            key("tarnhold_ratelimit_refusals_total", rule="login:begin"): 1,
            key("tarnhold_ratelimit_refusals_total", rule="register:begin"): 0,
            key("tarnhold_ratelimit_fail_open_total", rule="login:begin"): 0,
            key("tarnhold_http_requests_total", route="/healthz", method="POST",
                status_class="4xx"): 1,
            key("tarnhold_http_requests_total", route="/auth/webauthn/login/begin",
                method="POST", status_class="4xx"): 1,
            key("tarnhold_http_requests_total", route="/auth/webauthn/login/begin",
                method="POST", status_class="2xx"): 1,
            key("tarnhold_http_requests_total", route="/auth/webauthn/login/finish",
                method="POST", status_class="2xx"): 1,
            key("tarnhold_http_request_duration_seconds_count",
                route="/auth/webauthn/login/finish"): 1,
        }
        got = {k: after.get(k, 0) - before.get(k, 0) for k in want}
        self.assertEqual(got, want)
        for name in ("tarnhold_build_info", "tarnhold_process_start_time_seconds",
                     "tarnhold_process_resident_memory_bytes", "tarnhold_process_open_fds",
                     "tarnhold_process_cpu_seconds_total", "tarnhold_postgres_connections_open",
                     "tarnhold_postgres_connections_in_use", "tarnhold_http_connections_open",
                     "tarnhold_redis_commands_total", "tarnhold_postgres_pool_waits_total"):
            self.assertTrue(any(k[0] == name for k in after), name)
        self.assertGreater(delta("tarnhold_redis_commands_total"), 0)

        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool missing: run scripts/setup")
        p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_label_values_never_hold_request_data(self):
        g = self.g
        hostile_paths = ["/%22%7Dinjected", "/evil%0Aline", "/a/../../etc/passwd", "//x//y",
                         "/auth/webauthn/login/finish/extra", "/healthz?x=%22",
                         "/" + "z" * 300, "/%FF%FE", "/whoami;drop"]
        hostile_headers = {"X-Forwarded-For": 'h"ostile}', "User-Agent": "ua\"} 1",
                           "X-Request-Id": "rid-hostile", "Origin": "http://evil.example"}
        for path in hostile_paths:
            for method in ("GET", "POST", "BREW"):
                with socket.create_connection(("127.0.0.1", g.port), timeout=10) as s:
                    head = f"{method} {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                    head += "".join(f"{k}: {v}\r\n" for k, v in hostile_headers.items())
                    s.sendall((head + "Content-Length: 0\r\n\r\n").encode())
                    while s.recv(65536):
                        pass
        text = self.scrape()
        values = {}
        for (name, labels), _ in parse_metrics(text).items():
            if name.startswith("tarnhold_http_request"):
                for k, v in labels:
                    values.setdefault(k, set()).add(v)
        routes = {"none", "/", "/healthz", "/favicon.ico", "/readyz", "/whoami", "/hello.wasm",
                  "/odin.js", "/register", "/login", "/api/invite"}
        for v in values.get("route", ()):
            self.assertTrue(v in routes or v.startswith("/auth/") or v.startswith("/debug/")
                            or v.startswith("/account"), v)
            self.assertNotIn(v, hostile_paths)
        self.assertLessEqual(values.get("method", set()),
                             {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "other"})
        for needle in ("injected", "evil", "passwd", "hostile", "zzzz", "drop", "ua\\\""):
            self.assertNotIn(needle, text)

    def test_deploy_files_check_and_name_only_exported_metrics(self):
        deploy = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool missing: run scripts/setup")
        for args in (["check", "config", "prometheus.yml"], ["check", "rules", "tarnhold-alerts.yml"]):
            p = subprocess.run([promtool, *args], cwd=os.path.join(deploy, "prometheus"),
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        exported = set()
        for line in self.scrape().splitlines():
            if line.startswith("# TYPE "):
                name, kind = line.split()[2:4]
                exported.add(name)
                if kind == "histogram":
                    exported |= {name + "_bucket", name + "_sum", name + "_count"}
        with open(os.path.join(deploy, "prometheus", "tarnhold-alerts.yml")) as f:
            used = set(re.findall(r"\btarnhold_[a-z_]+", f.read()))
        with open(os.path.join(deploy, "grafana", "tarnhold.json")) as f:
            dashboard = json.load(f)
        for panel in dashboard["panels"]:
            for target in panel["targets"]:
                used |= set(re.findall(r"\btarnhold_[a-z_]+", target["expr"]))
        self.assertEqual(used - exported, set())

    def test_listener_serves_only_metrics_and_readiness(self):
        base = f"http://127.0.0.1:{self.metrics_port()}"
        for path in ("/", "/healthz", "/login", "/metrics/x"):
            self.assertEqual(get(base + path)[0], 404, path)


def pg_via(proxy_port):
    u = urllib.parse.urlsplit(os.environ["TARNHOLD_TEST_POSTGRES_DSN"])
    netloc = u.netloc.rsplit("@", 1)
    host = f"127.0.0.1:{proxy_port}"
    netloc = f"{netloc[0]}@{host}" if len(netloc) == 2 else host
    q = u.query + ("&" if u.query else "") + "connect_timeout=2"
    return urllib.parse.urlunsplit((u.scheme, netloc, u.path, q, u.fragment))


class Readiness(unittest.TestCase):
    def test_ready_each_dependency_down_and_back(self):
        pg_port = urllib.parse.urlsplit(os.environ["TARNHOLD_TEST_POSTGRES_DSN"]).port
        rhost, rport = os.environ["TARNHOLD_TEST_REDIS_ADDR"].rsplit(":", 1)
        pg = Proxy("127.0.0.1", pg_port)
        redis = Proxy(rhost, int(rport))
        g = MonitoredGateway("R", TARNHOLD_POSTGRES_DSN=pg_via(pg.port),
                             TARNHOLD_REDIS_ADDR=f"127.0.0.1:{redis.port}")
        mport = g.metrics_port
        try:
            def both():
                t0 = time.time()
                public = get(f"http://127.0.0.1:{g.port}/readyz")
                inner = get(f"http://127.0.0.1:{mport}/readyz")
                return public, inner, time.time() - t0

            def check(public, inner, ready, failed=()):
                status = 200 if ready else 503
                word = "ready" if ready else "unavailable"
                self.assertEqual((public[0], public[2]),
                                 (status, b'{"status":"' + word.encode() + b'"}\n'))
                self.assertEqual(inner[0], status)
                detail = json.loads(inner[2])
                self.assertEqual(detail["status"], word)
                for dep in ("postgres", "redis"):
                    if dep in failed:
                        self.assertNotEqual(detail[dep], "ok", detail)
                    else:
                        self.assertEqual(detail[dep], "ok", detail)

            public, inner, _ = both()
            check(public, inner, True)
            self.assertEqual(public[1]["Content-Type"], "application/json")
            for proxy, name in ((pg, "postgres"), (redis, "redis")):
                proxy.down()
                time.sleep(1.1)  # each listener reuses an answer for up to a second
                public, inner, took = both()
                check(public, inner, False, failed=(name,))
                self.assertLess(took, 5)  # each check is bounded by one second
                proxy.up()
                deadline = time.time() + 15
                while True:
                    public, inner, _ = both()
                    if public[0] == 200 or time.time() > deadline:
                        break
                    time.sleep(0.2)
                check(public, inner, True)
            # /healthz never looks at either.
            pg.down()
            redis.down()
            self.assertEqual(get(f"http://127.0.0.1:{g.port}/healthz")[0], 200)
            pg.up()
            redis.up()
        finally:
            g.stop()


class RequestIDs(unittest.TestCase):
    def test_records_of_one_request_carry_its_id(self):
        g = MonitoredGateway("I")
        try:
            tag = secrets.token_hex(4)
            email, username = f"rid-{tag}@example.org", f"r-{tag}"
            token = create_invite(email, username)
            ip = fresh_ip()
            with tempfile.TemporaryDirectory() as tmp:
                passkey = os.path.join(tmp, "passkey.json")
                _, begun = g.post_json("/auth/webauthn/register/begin",
                                       {"email": email, "invite_token": token}, ip)
                begun_user = begun["user_id"]
                credential = softauthn(["register", "--key-out", passkey], begun)
                g.post_json("/auth/webauthn/register/finish",
                            {"txn_id": begun["txn_id"], "response": credential,
                             "invite_token": token}, ip)
                _, begun = g.post_json("/auth/webauthn/login/begin", {"email": email}, ip)
                assertion = softauthn(["assert", "--key", passkey], begun)
                req = urllib.request.Request(
                    f"http://127.0.0.1:{g.port}/auth/webauthn/login/finish",
                    data=json.dumps({"txn_id": begun["txn_id"], "response": assertion}).encode(),
                    headers={"Origin": ORIGIN, "X-Forwarded-For": ip,
                             "Content-Type": "application/json", "X-Request-Id": "signin-" + tag},
                    method="POST")
                with urllib.request.urlopen(req, timeout=10) as r:
                    self.assertEqual(r.headers["X-Request-Id"], "signin-" + tag)
            time.sleep(0.2)
            records = [json.loads(l) for l in g.output().splitlines() if l.startswith("{")]
            mine = [r for r in records if r.get("request_id") == "signin-" + tag]
            self.assertIn("login: success", [r["msg"] for r in mine], records)
            success = [r for r in records
                       if r["msg"] == "login: success" and r.get("user_id") == begun_user]
            self.assertEqual(len(success), 1, records)
            # The specified members come first and keep their order; the id is added last.
            self.assertEqual(list(success[0]), ["time", "level", "msg", "user_id", "session_hash",
                                                "request_id"])
            self.assertEqual(success[0]["request_id"], "signin-" + tag)
            start_rec = records[0]
            self.assertEqual(start_rec["msg"], "starting tarnhold")
            self.assertNotIn("request_id", start_rec)
        finally:
            g.stop()


if __name__ == "__main__":
    unittest.main()
