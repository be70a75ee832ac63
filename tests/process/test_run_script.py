"""scripts/run as a new user runs it: on another port the page's own origin
may POST, other origins may not; the servers of the test script (another
data folder) come and go without touching those of scripts/run."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ["TARNHOLD_BUILD_DIR"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, origin, body):
    req = urllib.request.Request(url, data=body.encode(), method="POST",
                                 headers={"Origin": origin, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def services(data, action):
    env = dict(os.environ, TARNHOLD_DATA_DIR=data, TARNHOLD_BUILD_DIR=BUILD)
    return subprocess.run([os.path.join(ROOT, "scripts", "services"), action], env=env,
                          capture_output=True, text=True, timeout=180)


def env_vars(text):
    return dict(re.findall(r"^export (\w+)='([^']*)'$", text, re.M))


class RunScript(unittest.TestCase):
    def setUp(self):
        # Data folders of their own; mkdtemp's folder is handed to the
        # database's account as it is.
        self.data = tempfile.mkdtemp(prefix="th-run-")
        self.addCleanup(shutil.rmtree, self.data, ignore_errors=True)
        self.addCleanup(services, self.data, "stop")

    def start_run(self, port):
        env = dict(os.environ, TARNHOLD_DATA_DIR=self.data, TARNHOLD_BUILD_DIR=BUILD)
        for k in ("TARNHOLD_HTTP_ADDR", "TARNHOLD_ALLOWED_ORIGINS", "TARNHOLD_WEBAUTHN_RP_ORIGINS"):
            env.pop(k, None)
        log = open(os.path.join(self.data, "run.log"), "w+")
        self.addCleanup(log.close)
        p = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--port", str(port)],
                             env=env, stdout=log, stderr=subprocess.STDOUT, cwd="/")
        self.addCleanup(lambda: p.poll() is None and (p.send_signal(signal.SIGTERM), p.wait(20)))
        deadline = time.time() + 240
        while time.time() < deadline:
            if p.poll() is not None:
                log.seek(0)
                self.fail("scripts/run stopped: " + log.read())
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1):
                    break
            except OSError:
                time.sleep(0.2)
        else:
            self.fail("scripts/run did not serve")
        log.seek(0)
        return p, log.read()

    def test_another_port_and_servers_left_alone(self):
        port = free_port()
        _, out = self.start_run(port)
        origin = f"http://localhost:{port}"
        self.assertIn(f"tarnhold is starting on {origin} ", out)
        self.assertRegex(out, rf"\n  source \S+/env && \S+/cmd/invite/invite -base-url {origin} "
                              r"-email you@example.org -username you\n")

        # Reaches the handler: the origin check let it through.
        url = f"http://127.0.0.1:{port}/debug/session"
        self.assertEqual(post(url, origin, '{"user_id":0}'), (404, "user not found\n"))
        self.assertEqual(post(url, f"http://127.0.0.1:{port}", '{"user_id":0}')[0], 404)
        self.assertEqual(post(url, "http://localhost:8080", '{"user_id":0}'),
                         (403, "cross-origin request blocked\n"))
        # Listening on loopback only.
        ss = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                            text=True, timeout=10).stdout.split()
        # One listener per event loop, all on the same address.
        self.assertEqual({w for w in ss if w.endswith(f":{port}")}, {f"127.0.0.1:{port}"})

        # The test script's servers, in a folder of their own, start and stop
        # while those of scripts/run keep answering.
        run_env = env_vars(services(self.data, "env").stdout)
        test_data = tempfile.mkdtemp(prefix="th-test-")
        self.addCleanup(shutil.rmtree, test_data, ignore_errors=True)
        started = services(test_data, "start")
        self.assertEqual(started.returncode, 0, started.stderr)
        self.assertNotEqual(env_vars(started.stdout)["TARNHOLD_TEST_PG_PORT"],
                            run_env["TARNHOLD_TEST_PG_PORT"])
        self.assertEqual(services(test_data, "stop").returncode, 0)
        self.assertEqual(post(url, origin, '{"user_id":0}'), (404, "user not found\n"))
        ping = subprocess.run(["redis-cli", "-p", run_env["TARNHOLD_REDIS_ADDR"].split(":")[1],
                               "-a", run_env["TARNHOLD_REDIS_PASSWORD"], "--no-auth-warning",
                               "ping"], capture_output=True, text=True, timeout=10)
        self.assertEqual(ping.stdout, "PONG\n")


if __name__ == "__main__":
    unittest.main()
