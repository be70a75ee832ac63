"""`tarnhold migrate`, the gateway's schema check at start-up, `check-config`
and `--version`, as processes against the real PostgreSQL and Redis of
scripts/services. Each case works on a scratch database of its own."""

import os
import re
import secrets
import socket
import subprocess
import time
import unittest

BIN = os.environ["TARNHOLD_BIN"]
PGBIN = "/usr/lib/postgresql/15/bin"
HERE = os.path.dirname(os.path.abspath(__file__))
DSN = os.environ["TARNHOLD_TEST_POSTGRES_DSN"]
FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR fatal error=(.*)\n$")


def schema_version():
    with open(os.path.join(HERE, "..", "..", "db", "schema.sql")) as f:
        return int(re.search(r"^-- schema-version: (\d+)$", f.read(), re.M).group(1))


VERSION = schema_version()


def dsn_of(db):
    return re.sub(r"/tarnhold(\?|$)", "/" + db + r"\1", DSN, count=1)


def psql(dsn, sql=None, file=None):
    args = [f"{PGBIN}/psql", dsn, "-qtA", "-v", "ON_ERROR_STOP=1"]
    args += ["-f", file] if file else ["-c", sql]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip()


def dump(dsn, schema_only=False):
    args = [f"{PGBIN}/pg_dump", "--no-owner", dsn] + (["-s"] if schema_only else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    # pg_dump guards its output with a random key on each run.
    return re.sub(r"^\\(un)?restrict .*$", "", out, flags=re.M)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gateway_env(dsn, **extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "TARNHOLD_HTTP_ADDR": f"127.0.0.1:{free_port()}",
        "TARNHOLD_POSTGRES_DSN": dsn,
        "TARNHOLD_REDIS_ADDR": os.environ["TARNHOLD_TEST_REDIS_ADDR"],
        "TARNHOLD_REDIS_PASSWORD": os.environ["TARNHOLD_TEST_REDIS_PASSWORD"],
        "TARNHOLD_SESSION_HMAC_KEY": "k" * 32,
        "TARNHOLD_ALLOWED_ORIGINS": "http://localhost:8080",
        "TARNHOLD_ENV": "prod",
    }
    env.update(extra)
    return env


def run(args, env, timeout=30):
    return subprocess.run([BIN] + args, env=env, capture_output=True, text=True,
                          timeout=timeout)


def migrate(dsn):
    return run(["migrate"], {"PATH": "/usr/bin:/bin", "TARNHOLD_POSTGRES_DSN": dsn})


class ScratchDatabase(unittest.TestCase):
    def new_database(self):
        db = "migrate_" + secrets.token_hex(6)
        psql(DSN, f"CREATE DATABASE {db}")
        self.addCleanup(psql, DSN, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
        return dsn_of(db)

    def setUp(self):
        self.dsn = self.new_database()

    def migrate(self):
        return migrate(self.dsn)


class Migrate(ScratchDatabase):
    def test_empty_then_up_to_date(self):
        p = self.migrate()
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, f"schema created at version {VERSION}\n", ""))
        self.assertEqual(psql(self.dsn, "SELECT version FROM schema_version"), str(VERSION))
        self.assertEqual(psql(self.dsn, "SELECT string_agg(name, ',' ORDER BY name) FROM roles"),
                         "admin,player")

        # Again: nothing changes, not even a sequence or the applied_at time,
        # and no NOTICE reaches the output.
        before = dump(self.dsn)
        p = self.migrate()
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, f"schema up to date at version {VERSION}\n", ""))
        self.assertEqual(dump(self.dsn), before)

    def test_database_of_the_first_schema_is_upgraded(self):
        psql(self.dsn, file=os.path.join(HERE, "first_schema.sql"))
        psql(self.dsn, "INSERT INTO users (email, username, username_ci, webauthn_handle) "
                       "VALUES ('a@example.test', 'Ann', 'ann', '\\x01')")
        p = self.migrate()
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, f"schema upgraded from version 0 to {VERSION}\n", ""))
        self.assertEqual(psql(self.dsn, "SELECT username FROM users"), "Ann")
        self.assertEqual(psql(self.dsn, "SELECT version FROM schema_version"), str(VERSION))

        # The upgraded schema is the one a fresh database gets.
        fresh = self.new_database()
        self.assertEqual(migrate(fresh).returncode, 0)
        self.assertEqual(dump(self.dsn, schema_only=True), dump(fresh, schema_only=True))

    def test_newer_database_is_refused_unchanged(self):
        self.assertEqual(self.migrate().returncode, 0)
        psql(self.dsn, f"UPDATE schema_version SET version = {VERSION + 1}")
        psql(self.dsn, "DROP TABLE auth_events")  # a later release's business
        p = self.migrate()
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(FATAL.match(p.stderr).group(1),
                         f"\"the database's schema version {VERSION + 1} is newer than this "
                         f"program's ({VERSION}); run migrate of the newer release\"")
        self.assertEqual(psql(self.dsn, "SELECT to_regclass('auth_events') IS NULL"), "t")

    def test_refusals_before_any_change(self):
        cases = [
            ({}, '"TARNHOLD_POSTGRES_DSN is required"'),
            ({"TARNHOLD_POSTGRES_DSN": f"postgres://postgres@127.0.0.1:{free_port()}/x"},
             r'"connect: .*'),
            ({"TARNHOLD_POSTGRES_DSN": "host='unterminated"}, r'"connect: .*'),
        ]
        for env, error in cases:
            p = run(["migrate"], dict(env, PATH="/usr/bin:/bin"))
            self.assertEqual((p.returncode, p.stdout), (1, ""), env)
            self.assertRegex(FATAL.match(p.stderr).group(1), "^" + error + "$")

    def test_two_at_once_take_turns(self):
        procs = [subprocess.Popen([BIN, "migrate"], env={"TARNHOLD_POSTGRES_DSN": self.dsn},
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(2)]
        outs = sorted(p.communicate(timeout=30)[0] for p in procs)
        self.assertEqual(outs, [f"schema created at version {VERSION}\n",
                                f"schema up to date at version {VERSION}\n"])


class GatewayStartUp(ScratchDatabase):
    def test_older_schema_is_refused(self):
        psql(self.dsn, file=os.path.join(HERE, "first_schema.sql"))
        for step in ("before migrate", "after migrate"):
            env = gateway_env(self.dsn)
            if step == "after migrate":
                self.assertEqual(self.migrate().returncode, 0)
                p = subprocess.Popen([BIN], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
                time.sleep(1)
                self.assertIsNone(p.poll(), "serves on an up-to-date database")
                p.terminate()
                self.assertEqual(p.wait(timeout=15), 0)
                p.stdout.close()
                p.stderr.close()
                continue
            p = run([], env)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(FATAL.match(p.stderr).group(1),
                             f"\"the database's schema version 0 is older than this program's "
                             f"({VERSION}); run tarnhold migrate\"")

    def test_newer_schema_is_served(self):
        self.assertEqual(self.migrate().returncode, 0)
        psql(self.dsn, f"UPDATE schema_version SET version = {VERSION + 1}")
        p = subprocess.Popen([BIN], env=gateway_env(self.dsn), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        self.assertIsNone(p.poll())
        p.terminate()
        self.assertEqual(p.wait(timeout=15), 0)
        p.stdout.close()
        p.stderr.close()


class CheckConfig(ScratchDatabase):
    def test_ok_and_problems(self):
        self.assertEqual(self.migrate().returncode, 0)
        unreachable = f"postgres://postgres@127.0.0.1:{free_port()}/x"
        cases = [
            ("all fine", gateway_env(self.dsn), 0, "configuration ok\n", ""),
            ("nothing set", {"PATH": "/usr/bin:/bin"}, 1, "",
             "TARNHOLD_POSTGRES_DSN is required\nTARNHOLD_REDIS_PASSWORD is required\n"
             "TARNHOLD_SESSION_HMAC_KEY must be at least 32 bytes\n"
             "TARNHOLD_ALLOWED_ORIGINS is required\n"
             "TARNHOLD_ENV is dev but TARNHOLD_HTTP_ADDR is not a loopback address; "
             "set TARNHOLD_ENV=prod\n"),
            ("bad relying party", gateway_env(self.dsn, TARNHOLD_WEBAUTHN_RP_ID="a b"), 1, "",
             r"error occurred validating the configuration: .*\n"),
            ("servers down and a short key",
             gateway_env(unreachable, TARNHOLD_REDIS_ADDR=f"127.0.0.1:{free_port()}",
                         TARNHOLD_SESSION_HMAC_KEY="short"), 1, "",
             "TARNHOLD_SESSION_HMAC_KEY must be at least 32 bytes\n"
             "postgres: (connect|ping): .*\nredis: .*\n"),
            ("wrong redis password", gateway_env(self.dsn, TARNHOLD_REDIS_PASSWORD="wrong"), 1,
             "", "redis: .*\n"),
        ]
        for name, env, code, out, err in cases:
            p = run(["check-config"], env)
            self.assertEqual((p.returncode, p.stdout), (code, out), name + ": " + p.stderr)
            self.assertRegex(p.stderr, "^" + err + "$", name)

    def test_older_schema_is_a_problem(self):
        psql(self.dsn, file=os.path.join(HERE, "first_schema.sql"))
        p = run(["check-config"], gateway_env(self.dsn))
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(p.stderr, f"postgres: the database's schema version 0 is older than "
                                   f"this program's ({VERSION}); run tarnhold migrate\n")

    def test_unanswering_servers_give_up_within_the_deadline(self):
        # A listener that never accepts: connections hang in the backlog.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(0)
            addr = f"127.0.0.1:{silent.getsockname()[1]}"
            env = gateway_env(f"postgres://postgres@{addr}/x", TARNHOLD_REDIS_ADDR=addr)
            start = time.monotonic()
            p = run(["check-config"], env, timeout=20)
            elapsed = time.monotonic() - start
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, r"^postgres: .*\nredis: .*\n$")
        self.assertLess(elapsed, 8, "the 5-second deadline holds")


class Version(unittest.TestCase):
    def test_version(self):
        p = run(["--version"], {})
        self.assertEqual(p.returncode, 0)
        self.assertRegex(p.stdout, rf"^tarnhold \d+\.\d+\.\d+ \(schema {VERSION}\)\n$")

    def test_unknown_subcommand(self):
        p = run(["serve-everything"], {})
        self.assertEqual((p.returncode, p.stdout), (2, ""))
        self.assertTrue(p.stderr.startswith("usage: tarnhold"), p.stderr)


if __name__ == "__main__":
    unittest.main()
