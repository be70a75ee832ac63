"""The gateway binary as a process: start-up, signals, shutdown, HTTP surface.

Needs the servers of scripts/services (TARNHOLD_TEST_* variables) and the
test build of the gateway (TARNHOLD_BIN), which adds GET /test/slow?ms=N.
"""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

BIN = os.environ.get("TARNHOLD_BIN", "")
FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR fatal error=(.*)\n$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(port):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "TARNHOLD_HTTP_ADDR": f"127.0.0.1:{port}",
        "TARNHOLD_POSTGRES_DSN": os.environ["TARNHOLD_TEST_POSTGRES_DSN"],
        "TARNHOLD_REDIS_ADDR": os.environ["TARNHOLD_TEST_REDIS_ADDR"],
        "TARNHOLD_REDIS_PASSWORD": os.environ["TARNHOLD_TEST_REDIS_PASSWORD"],
        "TARNHOLD_SESSION_HMAC_KEY": "k" * 32,
        "TARNHOLD_ALLOWED_ORIGINS": "http://localhost:8080",
        "TARNHOLD_ENV": "prod",
    }


class Gateway:
    """A running gateway; stdout and stderr are collected."""

    def __init__(self, env, wait=True):
        self.port = int(env["TARNHOLD_HTTP_ADDR"].rsplit(":", 1)[1])
        self.proc = subprocess.Popen([BIN], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        if wait:
            self.wait_ready()

    def wait_ready(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("gateway exited: " + self.proc.stderr.read())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("gateway did not start listening")

    def finish(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def raw_request(port, data, read_all=True, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
            if not read_all:
                break
        return b"".join(chunks)


class StartUp(unittest.TestCase):
    def test_no_environment_gives_one_fatal_line(self):
        p = subprocess.run([BIN], env={"PATH": "/usr/bin:/bin"}, capture_output=True,
                           text=True, timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        m = FATAL.match(p.stderr)
        self.assertIsNotNone(m, p.stderr)
        self.assertEqual(m.group(1), '"TARNHOLD_POSTGRES_DSN is required; TARNHOLD_REDIS_PASSWORD '
                         'is required; TARNHOLD_SESSION_HMAC_KEY must be at least 32 bytes; '
                         'TARNHOLD_ALLOWED_ORIGINS is required; TARNHOLD_ENV is dev but '
                         'TARNHOLD_HTTP_ADDR is not a loopback address; set TARNHOLD_ENV=prod"')

    def test_dev_on_a_public_address_does_not_start(self):
        for addr in (f"0.0.0.0:{free_port()}", f"[::]:{free_port()}"):
            env = base_env(0)
            env["TARNHOLD_ENV"] = "dev"
            env["TARNHOLD_HTTP_ADDR"] = addr
            p = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=10)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stdout, "", "stops before anything is opened")
            self.assertEqual(FATAL.match(p.stderr).group(1),
                             '"TARNHOLD_ENV is dev but TARNHOLD_HTTP_ADDR is not a loopback '
                             'address; set TARNHOLD_ENV=prod"')

    def test_malformed_dsn(self):
        env = base_env(free_port())
        env["TARNHOLD_POSTGRES_DSN"] = "host='unterminated"
        p = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(FATAL.match(p.stderr).group(1), r'^"parse dsn: ')

    def test_starts_without_its_servers(self):
        # With PostgreSQL or Redis unreachable the gateway still listens: it
        # says so in one WARN line, serves /healthz, reports not ready, and
        # SIGTERM ends it cleanly.
        cases = (
            ("TARNHOLD_POSTGRES_DSN",
             f"postgres://nobody@127.0.0.1:{free_port()}/x?connect_timeout=2",
             "PostgreSQL does not answer; serving what does not need it"),
            ("TARNHOLD_REDIS_ADDR", f"127.0.0.1:{free_port()}",
             "Redis does not answer; serving what does not need it"),
        )
        for var, value, warning in cases:
            env = base_env(free_port())
            env[var] = value
            g = Gateway(env)

            def status(path):
                try:
                    with urllib.request.urlopen(g.url(path), timeout=5) as r:
                        return r.status
                except urllib.error.HTTPError as e:
                    return e.code

            self.assertEqual((status("/healthz"), status("/readyz")), (200, 503), var)
            g.proc.send_signal(signal.SIGTERM)
            code, out, err = g.finish()
            self.assertEqual(code, 0, err)
            records = [json.loads(line) for line in out.splitlines()]
            first = records[0]
            self.assertEqual(list(first), ["time", "level", "msg", "env", "addr", "version"])
            self.assertEqual((first["level"], first["msg"], first["env"]),
                             ("INFO", "starting tarnhold", "prod"))
            version = subprocess.run([BIN, "--version"], capture_output=True, text=True).stdout
            self.assertEqual(version.split()[:2], ["tarnhold", first["version"]])
            warned = [r for r in records if r["msg"] == warning]
            self.assertEqual(len(warned), 1, out)
            self.assertEqual(warned[0]["level"], "WARN")

    def test_busy_port(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            env = base_env(s.getsockname()[1])
            p = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertNotIn("shutting down", p.stdout)
        self.assertIsNotNone(FATAL.match(p.stderr), p.stderr)

    def test_debug_records_only_in_dev(self):
        for env_name, has_debug in (("dev", True), ("prod", False)):
            env = base_env(free_port())
            env["TARNHOLD_ENV"] = env_name
            g = Gateway(env)
            # A forged session cookie makes the session layer write a DEBUG record.
            req = urllib.request.Request(g.url("/"), headers={"Cookie": "sid=" + "a" * 64 + ".00"})
            try:
                urllib.request.urlopen(req, timeout=5)
            except Exception:
                pass
            g.proc.send_signal(signal.SIGTERM)
            code, out, _ = g.finish()
            self.assertEqual(code, 0)
            self.assertEqual('"level":"DEBUG"' in out, has_debug, out)


class Shutdown(unittest.TestCase):
    def slow_request(self, g, ms, result):
        try:
            with urllib.request.urlopen(g.url(f"/test/slow?ms={ms}"), timeout=30) as r:
                result["status"] = r.status
                result["body"] = r.read()
        except Exception as e:  # noqa: BLE001
            result["error"] = e

    def test_sigterm_while_idle(self):
        g = Gateway(base_env(free_port()))
        g.proc.send_signal(signal.SIGTERM)
        code, out, err = g.finish(timeout=5)
        self.assertEqual(code, 0, err)
        last = json.loads(out.splitlines()[-1])
        self.assertEqual((last["level"], last["msg"]), ("INFO", "shutting down"))
        self.assertEqual(list(last), ["time", "level", "msg"])
        self.assertEqual(err, "")

    def test_request_in_progress_finishes_and_second_signal_is_ignored(self):
        g = Gateway(base_env(free_port()))
        result = {}
        t = threading.Thread(target=self.slow_request, args=(g, 2500, result))
        t.start()
        time.sleep(0.5)
        g.proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        g.proc.send_signal(signal.SIGINT)  # must not cut the grace period short
        t.join()
        code, out, err = g.finish()
        self.assertEqual(result.get("status"), 200, result)
        self.assertEqual(code, 0, err)
        self.assertIn("shutting down", out)

    def test_request_longer_than_grace_period(self):
        g = Gateway(base_env(free_port()))
        result = {}
        t = threading.Thread(target=self.slow_request, args=(g, 15000, result), daemon=True)
        t.start()
        time.sleep(0.5)
        start = time.time()
        g.proc.send_signal(signal.SIGTERM)
        code, out, err = g.finish(timeout=20)
        took = time.time() - start
        self.assertEqual(code, 1)
        self.assertGreater(took, 9)
        self.assertLess(took, 13)
        self.assertIsNotNone(FATAL.match(err), err)
        self.assertIn("deadline", err)


class HTTPSurface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = Gateway(base_env(free_port()))

    @classmethod
    def tearDownClass(cls):
        cls.g.proc.send_signal(signal.SIGTERM)
        cls.g.finish()

    def test_healthz(self):
        with urllib.request.urlopen(self.g.url("/healthz"), timeout=5) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Content-Type"], "application/json")
            self.assertEqual(r.read(), b'{"status":"ok"}\n')
            self.assertIsNotNone(r.headers["Date"])
            self.assertIsNone(r.headers["Server"])
            self.assertEqual(r.headers["X-Frame-Options"], "DENY")

    def test_method_not_allowed_and_redirects(self):
        port = self.g.port
        cases = [
            (b"POST /healthz HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:8080\r\nContent-Length: 0\r\n\r\n",
             b"405", b"Allow: GET, HEAD"),
            (b"POST /no/such/path HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:8080\r\nContent-Length: 0\r\n\r\n",
             b"405", b"Allow: GET, HEAD"),
            (b"OPTIONS /auth/webauthn/login/begin HTTP/1.1\r\nHost: x\r\n\r\n",
             b"405", b"Allow: GET, HEAD, POST"),
            (b"POST /debug/session HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:8080\r\nContent-Length: 0\r\n\r\n",
             b"405", b"Allow: GET, HEAD"),
            (b"GET //healthz HTTP/1.1\r\nHost: x\r\n\r\n", b"301", b"Location: /healthz"),
            (b"GET /a/../healthz?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", b"301", b"Location: /healthz?x=1"),
            (b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", b"403", b"missing Origin header"),
        ]
        for req, status, needle in cases:
            reply = raw_request(port, req, read_all=False)
            self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), (req, reply))
            self.assertIn(needle, reply, (req, reply))

    def test_oversized_body_is_refused_and_connection_closed(self):
        body = b'{"email":"' + b"a" * (1 << 20) + b'"}'
        body = body[: (1 << 20) + 1]
        head = (b"POST /auth/webauthn/login/begin HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:8080\r\n"
                b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        reply = raw_request(self.g.port, head + body, read_all=True, timeout=10)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:200])
        self.assertTrue(reply.endswith(b"invalid body\n"), reply[-100:])

    def test_malformed_request_line(self):
        reply = raw_request(self.g.port, b"GARBAGE\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply)


if __name__ == "__main__":
    unittest.main()
