"""tarnhold-admin and invite as processes against the test PostgreSQL.

Needs the servers of scripts/services (TARNHOLD_TEST_POSTGRES_DSN), the
command (ADMIN_BIN) and invite (INVITE_BIN); the registration through an
invitation with groups also needs the gateway (TARNHOLD_BIN) and
softauthn-cli (SOFTAUTHN_CLI). Rows are made and checked with psql; every
case looks at the rows before and after the run.
"""
import hashlib
import json
import os
import re
import secrets
import socket
import subprocess
import time
import unittest

ADMIN = os.environ.get("ADMIN_BIN", "")
INVITE = os.environ.get("INVITE_BIN", "")
DSN = os.environ.get("TARNHOLD_TEST_POSTGRES_DSN", "")
FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$", re.S)
# The last line of standard error when other lines come before it.
LAST_FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n\Z", re.M)


def sql(query):
    """Rows of a query as lists of text (psql's unaligned form)."""
    out = subprocess.run(["psql", DSN, "-XAtq", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", query],
                         check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def run(bin_path, args, env=None, dsn=DSN):
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"}
    if dsn is not None:
        e["TARNHOLD_POSTGRES_DSN"] = dsn
    e.update(env or {})
    started = time.monotonic()
    p = subprocess.run([bin_path] + args, env=e, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - started


def admin(*args, **kw):
    return run(ADMIN, list(args), **kw)


class Accounts:
    """Rows of one test's accounts, all under a random tag."""

    def __init__(self):
        self.tag = secrets.token_hex(4)

    def email(self, name):
        return f"{name}-{self.tag}@example.test"

    def user(self, name, status="active", passkeys=0, app=False, sessions=0, roles=()):
        email = self.email(name)
        uid = int(sql(f"INSERT INTO users (email, username, username_ci, webauthn_handle, status) "
                      f"VALUES ('{email}', '{name}_{self.tag}', lower('{name}_{self.tag}'), "
                      f"'\\x{secrets.token_hex(32)}', '{status}') RETURNING id")[0][0])
        for _ in range(passkeys):
            self.passkey(uid)
        if app:
            sql(f"INSERT INTO totp_secrets (user_id, secret, verified) VALUES ({uid}, 'S', true)")
        for _ in range(sessions):
            self.session(uid)
        for r in roles:
            sql(f"INSERT INTO user_roles SELECT {uid}, id FROM roles WHERE name = '{r}'")
        return uid

    def passkey(self, uid, raw=None):
        raw = raw or secrets.token_bytes(16)
        sql("INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
            "attestation_format, sign_count, backup_eligible, backup_state) "
            f"VALUES ('\\x{raw.hex()}', {uid}, '\\x00', 'none', 'none', 0, false, false)")
        return raw

    def session(self, uid, sid=None):
        sid = sid or secrets.token_hex(32)
        sql("INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent) "
            f"VALUES ('{sid}', {uid}, now(), now() + interval '1 day', '192.0.2.1', 'UA')")
        return sid

    def state(self, uid):
        """Everything a command may change for the account, in one query."""
        keys = ["status", "roles", "passkeys", "app", "live", "audit", "links"]
        row = sql(
            f"SELECT (SELECT status FROM users WHERE id = {uid}),"
            f" (SELECT string_agg(role_id::text, ',' ORDER BY role_id) FROM user_roles"
            f"  WHERE user_id = {uid}),"
            f" (SELECT string_agg(encode(id, 'hex'), ',' ORDER BY id) FROM webauthn_credentials"
            f"  WHERE user_id = {uid}),"
            f" (SELECT verified::text FROM totp_secrets WHERE user_id = {uid}),"
            f" (SELECT string_agg(id, ',' ORDER BY id) FROM sessions"
            f"  WHERE user_id = {uid} AND NOT revoked),"
            f" (SELECT count(*) FROM auth_events WHERE user_id = {uid}),"
            f" (SELECT count(*) FROM recovery_tokens WHERE user_id = {uid})")[0]
        return dict(zip(keys, row))

    def audit(self, uid):
        return sql(f"SELECT type, ip, user_agent, ok, detail FROM auth_events "
                   f"WHERE user_id = {uid} ORDER BY id")


def b64url(raw):
    import base64
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


class Usage(unittest.TestCase):
    """Usage errors: exit status 2, a message and the usage text, nothing run."""

    def test_usage_errors(self):
        cases = [
            ([], "a command is required"),
            (["frob"], "unknown command: frob"),
            (["users"], "users needs a subcommand"),
            (["users", "frob"], "unknown command: users frob"),
            (["-bogus", "users", "list"], "flag provided but not defined: -bogus"),
            (["users", "list", "--nope"], "flag provided but not defined: -nope"),
            (["users", "list", "--status", "gone"], 'invalid value "gone" for flag -status'),
            (["users", "list", "--status"], "flag needs an argument: -status"),
            (["users", "show"], "missing EMAIL"),
            (["users", "show", "a@b", "c@d"], "unexpected argument: c@d"),
            (["invites", "list", "--json=maybe"], 'invalid value "maybe" for flag -json'),
            (["credentials", "remove", "a@b"], "missing EMAIL ID-PREFIX"),
            (["credentials", "remove", "a@b", ""], "the id prefix is empty"),
            (["sessions", "revoke", "a@b"], "give either --all or one session id prefix"),
            (["sessions", "revoke", "a@b", "ab", "--all"], "give either --all or one session"),
            (["recover", "a@b", "--ttl", "soon"], 'invalid value "soon" for flag -ttl: parse error'),
            (["recover", "a@b", "--ttl", "0"], "must be positive"),
            (["recover", "a@b", "--ttl=-1h"], "must be positive"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                # An unreachable database shows that nothing was attempted.
                status, out, err, _ = admin(*args, dsn="postgres://127.0.0.1:1/x")
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")
                self.assertIn(message, err.splitlines()[0])
                self.assertIn("Usage: tarnhold-admin", err)

    def test_help_and_version(self):
        for args, first in [(["-h"], "Usage: tarnhold-admin [-env-file PATH]"),
                            (["--help"], "Usage: tarnhold-admin [-env-file PATH]"),
                            (["users", "show", "-h"], "Usage: tarnhold-admin users show EMAIL"),
                            (["sessions", "revoke", "--help"],
                             "Usage: tarnhold-admin sessions revoke EMAIL (--all | ID-PREFIX)"),
                            (["recover", "-help"], "Usage: tarnhold-admin recover EMAIL")]:
            with self.subTest(args=args):
                status, out, err, _ = admin(*args, dsn=None)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(first), out)
        status, out, _, _ = admin("--version", dsn=None)
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^tarnhold-admin \S+\n$")


class Configuration(unittest.TestCase):
    """The database setting and its failures: exit status 1 with a fatal line."""

    def fatal(self, result):
        status, out, err, _ = result
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        m = FATAL.match(err)
        self.assertIsNotNone(m, err)
        return m.group(1)

    def test_missing_settings(self):
        missing = self.fatal(admin("users", "list", "-env-file", "/nonexistent/env", dsn=None))
        self.assertEqual(missing, "could not read /nonexistent/env and TARNHOLD_POSTGRES_DSN is "
                                  "not set: open /nonexistent/env: no such file or directory")
        env_file = f"/tmp/admin-env-{secrets.token_hex(4)}"
        with open(env_file, "w") as f:
            f.write(f"# from the file\nTARNHOLD_POSTGRES_DSN = {DSN}\n")
        try:
            status, out, err, _ = admin("--env-file", env_file, "users", "list", dsn="")
            self.assertEqual(status, 0, err)
            self.assertTrue(out.startswith("ID  "), out)
            # The command's own -env-file works as well.
            status, _, err, _ = admin("users", "list", f"-env-file={env_file}", dsn=None)
            self.assertEqual(status, 0, err)
        finally:
            os.unlink(env_file)

    def test_unreachable_database_within_the_deadline(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            port = silent.getsockname()[1]
            status, out, err, took = admin("users", "list",
                                           dsn=f"postgres://postgres@127.0.0.1:{port}/x")
        self.assertTrue(self.fatal((status, out, err, took)).startswith("connect: "), err)
        self.assertLess(took, 12)
        refused = self.fatal(admin("users", "show", "a@b", dsn=f"postgres://127.0.0.1:{port}/x"))
        self.assertTrue(refused.startswith("connect: "), refused)


class Commands(unittest.TestCase):
    def setUp(self):
        self.db = Accounts()

    def ok(self, *args):
        status, out, err, _ = admin(*args)
        self.assertEqual(status, 0, err)
        return out

    def refused(self, *args):
        status, out, err, _ = admin(*args)
        self.assertEqual(status, 1, f"{args}: {err}")
        self.assertEqual(out, "")
        self.assertIsNotNone(LAST_FATAL.search(err), err)
        return err

    def test_refusals_change_nothing(self):
        d = self.db
        uid = d.user("ref", passkeys=0, sessions=2, app=False)
        # Two passkeys and two sessions sharing their starts.
        tail = bytes.fromhex(d.tag) + bytes(8)
        twins = [d.passkey(uid, b"\xaa\xbb\xcc\x01" + tail),
                 d.passkey(uid, b"\xaa\xbb\xcc\x02" + tail)]
        d.session(uid, "f00d1" + d.tag + "1" * 51)
        d.session(uid, "f00d2" + d.tag + "2" * 51)
        off = d.user("off", status="disabled")
        email = d.email("ref")
        ghost = d.email("ghost")
        cases = [
            (["users", "show", ghost], f"no account with the address {ghost}"),
            (["users", "disable", ghost], "no account with the address"),
            (["users", "enable", ghost], "no account with the address"),
            (["credentials", "remove", ghost, "qrvM"], "no account with the address"),
            (["totp", "remove", ghost], "no account with the address"),
            (["sessions", "list", ghost], "no account with the address"),
            (["sessions", "revoke", ghost, "--all"], "no account with the address"),
            (["recover", ghost], "no account with the address"),
            (["invites", "withdraw", ghost], f"no pending invitation for {ghost}"),
            (["credentials", "remove", email, "qrvM"], '"qrvM" matches 2 passkeys'),
            (["credentials", "remove", email, "zzzz"], 'starts with "zzzz"'),
            (["sessions", "revoke", email, "f00d"], '"f00d" matches 2 live sessions'),
            (["sessions", "revoke", email, "0000"], 'starts with "0000"'),
            (["totp", "remove", email], "has no authenticator app; nothing changed"),
            (["users", "enable", email], "is not disabled (status active); nothing changed"),
            (["recover", d.email("off")], "is disabled; enable it first"),
        ]
        before = (d.state(uid), d.state(off))
        for args, message in cases:
            with self.subTest(args=args):
                self.assertIn(message, self.refused(*args))
                self.assertEqual((d.state(uid), d.state(off)), before)
        # The matches of an ambiguous prefix are listed, long enough to choose.
        err = self.refused("credentials", "remove", email.upper(), "qrvMAQ"[:4])
        self.assertIn("".join(f"  {b64url(t)[:12]}\n" for t in twins), err)
        err = self.refused("sessions", "revoke", email, "f00d")
        self.assertIn(f"  f00d1{d.tag[:7]}\n  f00d2{d.tag[:7]}\n", err)

    def test_invites_list_and_withdraw(self):
        d = self.db
        addr = d.email("inv")
        tokens = []
        for who, ttl in [(" Inv-" + d.tag + "@Example.TEST", "72h"), (addr, "1h"),
                         (d.email("other"), "1h"), (addr, "-1h")]:
            status, out, err, _ = run(INVITE, ["-email", who, "-username", "Inv" + d.tag,
                                               "-ttl", ttl, "-base-url", "https://x.test"])
            self.assertEqual(status, 0, err)
            tokens.append(out.strip().rsplit("=", 1)[1])
        listed = [json.loads(line) for line in self.ok("invites", "list", "--json").splitlines()]
        mine = [r for r in listed if r["token"] in {t[:8] for t in tokens}]
        self.assertEqual(sorted(r["token"] for r in mine), sorted(t[:8] for t in tokens[:3]))
        for r in mine:
            self.assertEqual(set(r), {"created", "email", "expires", "state", "token", "username"})
            self.assertEqual(r["state"], "pending")
        table = self.ok("invites", "list")
        self.assertTrue(table.startswith("EMAIL "), table)
        for t in tokens:
            self.assertNotIn(t, table)  # never the whole token

        self.assertEqual(self.ok("invites", "withdraw", addr.upper()),
                         f"withdrew 2 invitations for {addr}\n")
        rows = {t: sql(f"SELECT expires_at <= now(), consumed_at IS NULL FROM registration_invites "
                       f"WHERE token = '{t}'")[0] for t in tokens}
        self.assertEqual(rows[tokens[0]], ["t", "t"])
        self.assertEqual(rows[tokens[1]], ["t", "t"])
        self.assertEqual(rows[tokens[2]], ["f", "t"])  # another address: untouched
        states = {r["token"]: r["state"] for r in
                  map(json.loads, self.ok("invites", "list", "--all", "--json").splitlines())}
        self.assertEqual([states[t[:8]] for t in tokens], ["expired", "expired", "pending", "expired"])
        self.assertEqual(sql("SELECT type, ip, ok, detail FROM auth_events WHERE "
                             f"type = 'admin_invite_withdraw' AND detail LIKE '%{addr}%'"),
                         [["admin_invite_withdraw", "local", "t",
                           f"invitations withdrawn for {addr}: 2"]])

    def test_users_list_and_show(self):
        d = self.db
        a = d.user("la", passkeys=2, app=True, sessions=1, roles=["player"])
        p = d.user("lp", status="pending", passkeys=1)
        sql(f"UPDATE users SET last_login_at = '2026-01-02T03:04:05Z' WHERE id = {a}")
        rows = {r["id"]: r for r in map(json.loads, self.ok("users", "list", "--json").splitlines())}
        self.assertEqual(rows[a], {"id": a, "email": d.email("la"), "username": f"la_{d.tag}",
                                   "status": "active", "groups": ["player"], "passkeys": 2,
                                   "app": True, "last_sign_in": "2026-01-02T03:04:05Z"})
        self.assertEqual(rows[p]["last_sign_in"], None)
        self.assertEqual(rows[p]["groups"], [])
        pending = [json.loads(l)["id"] for l in
                   self.ok("users", "list", "--status", "pending", "--json").splitlines()]
        self.assertIn(p, pending)
        self.assertNotIn(a, pending)
        self.assertRegex(self.ok("users", "list"),
                         rf"\n{a} +{re.escape(d.email('la'))} +la_{d.tag} +active +player +2 +yes +"
                         r"2026-01-02T03:04:05Z\n")

        kinds = {}
        for line in self.ok("users", "show", d.email("la"), "--json").splitlines():
            r = json.loads(line)
            kinds.setdefault(r["kind"], []).append(r)
        self.assertEqual(len(kinds["user"]), 1)
        self.assertEqual(kinds["user"][0]["app"], "yes")
        self.assertEqual(len(kinds["passkey"]), 2)
        self.assertEqual(len(kinds["session"]), 1)
        text = self.ok("users", "show", d.email("la"))
        for heading in ["passkeys:", "live sessions:", "last 20 audit rows:"]:
            self.assertIn(heading, text)

    def test_disable_and_enable(self):
        d = self.db
        cases = [
            # factors, threshold, status after enable, role given
            (dict(passkeys=1), "1", "active", True),
            (dict(passkeys=1, app=True), "2", "active", True),
            (dict(passkeys=1), "2", "pending", False),
            (dict(), "", "pending", False),
        ]
        for i, (factors, threshold, after, role) in enumerate(cases):
            with self.subTest(i=i):
                uid = d.user(f"de{i}", sessions=2, **factors)
                email = d.email(f"de{i}")
                self.assertEqual(self.ok("users", "disable", email),
                                 f"disabled {email}; sessions revoked: 2\n")
                s = d.state(uid)
                self.assertEqual((s["status"], s["live"]), ("disabled", ""))
                status, out, err, _ = admin("users", "enable", email,
                                            env={"TARNHOLD_MIN_CREDENTIALS": threshold})
                self.assertEqual((status, out), (0, f"enabled {email}; status {after}\n"), err)
                s = d.state(uid)
                self.assertEqual(s["status"], after)
                self.assertEqual(bool(s["roles"]), role)
                self.assertEqual([r[:4] for r in d.audit(uid)],
                                 [["admin_disable", "local", "tarnhold-admin", "t"],
                                  ["admin_enable", "local", "tarnhold-admin", "t"]])

    def test_remove_factors_and_revoke_sessions(self):
        d = self.db
        uid = d.user("rm", app=True)
        keep = d.passkey(uid, b"\x01" + secrets.token_bytes(15))
        gone = d.passkey(uid, b"\xfc" + secrets.token_bytes(15))  # base64url "_..."
        s1 = d.session(uid, "ab" + secrets.token_hex(31))
        s2 = d.session(uid, "cd" + secrets.token_hex(31))
        s3 = d.session(uid, "ef" + secrets.token_hex(31))
        email = d.email("rm")

        self.assertEqual(self.ok("credentials", "remove", email, b64url(gone)[:3]),
                         f"removed passkey {b64url(gone)} of {email}\n")
        self.assertEqual(d.state(uid)["passkeys"], keep.hex())
        self.ok("totp", "remove", email)
        self.assertEqual(d.state(uid)["app"], "")

        listed = [json.loads(l)["id"] for l in self.ok("sessions", "list", email, "--json").splitlines()]
        self.assertEqual(sorted(listed), sorted(s[:12] for s in (s1, s2, s3)))
        self.assertEqual(self.ok("sessions", "revoke", email, s2[:6]), f"revoked 1 session of {email}\n")
        self.assertEqual(d.state(uid)["live"], f"{s1},{s3}")
        self.assertEqual(self.ok("sessions", "revoke", email, "--all"),
                         f"revoked 2 sessions of {email}\n")
        self.assertEqual(d.state(uid)["live"], "")
        self.assertEqual(self.ok("sessions", "revoke", email, "--all"),
                         f"revoked 0 sessions of {email}\n")
        self.assertEqual([(r[0], r[4]) for r in d.audit(uid)], [
            ("admin_credential_remove", f"passkey removed: {b64url(gone)}"),
            ("admin_totp_remove", "authenticator app removed"),
            ("admin_sessions_revoke", "sessions revoked: 1"),
            ("admin_sessions_revoke", "sessions revoked: 2"),
        ])

    def test_recover_prints_a_link_and_keeps_only_its_hash(self):
        d = self.db
        uid = d.user("rec", passkeys=1)
        email = d.email("rec")
        for args, replace in [([], "f"), (["--replace", "--ttl", "2h"], "t")]:
            with self.subTest(args=args):
                status, out, err, _ = admin("recover", email.upper(), "-base-url",
                                            "https://x.test", *args)
                self.assertEqual(status, 0, err)
                m = re.fullmatch(r"https://x\.test/register\?token=([0-9a-f]{64})\n", out)
                self.assertIsNotNone(m, out)
                token = m.group(1)
                self.assertIn(f"  email:    {email}\n", err)
                digest = hashlib.sha256(token.encode()).hexdigest()
                rows = sql("SELECT user_id, replace_all, used_at IS NULL, "
                           "round(extract(epoch FROM expires_at - created_at)) "
                           f"FROM recovery_tokens WHERE token_hash = '{digest}'")
                ttl = "7200" if args else "86400"
                self.assertEqual(rows, [[str(uid), replace, "t", ttl]])
                self.assertEqual(sql(f"SELECT count(*) FROM recovery_tokens "
                                     f"WHERE token_hash = '{token}'"), [["0"]])
        self.assertEqual([r[0] for r in d.audit(uid)], ["admin_recover", "admin_recover"])
        self.assertIn("replaces every other factor", d.audit(uid)[1][4])


class Groups(unittest.TestCase):
    """groups list/add/remove/members and users grant/revoke."""

    def setUp(self):
        self.db = Accounts()
        self.group = f"g-{self.db.tag}"

    def ok(self, *args):
        status, out, err, _ = admin(*args)
        self.assertEqual(status, 0, f"{args}: {err}")
        return out

    def group_audit(self):
        return sql("SELECT type, user_id, ip, user_agent, ok, detail FROM auth_events "
                   f"WHERE type LIKE 'admin_group_%' AND detail LIKE '%{self.group}%' ORDER BY id")

    def test_add_grant_list_revoke_remove(self):
        d, g = self.db, self.group
        uid = d.user("gm")
        d.user("gout")
        email = d.email("gm")
        self.assertEqual(self.ok("groups", "add", g), f"added group {g}\n")
        self.assertEqual(self.ok("users", "grant", email.upper(), g), f"granted {g} to {email}\n")
        self.assertEqual(self.ok("users", "grant", email, "admin"), f"granted admin to {email}\n")

        listed = [json.loads(l) for l in self.ok("groups", "list", "--json").splitlines()]
        self.assertIn({"name": g, "members": 1}, listed)
        self.assertIn("player", [r["name"] for r in listed])
        self.assertRegex(self.ok("groups", "list"), rf"^NAME +MEMBERS\n(.*\n)*{g} +1\n")
        self.assertEqual([json.loads(l) for l in self.ok("groups", "members", g, "--json").splitlines()],
                         [{"id": uid, "email": email, "username": f"gm_{d.tag}", "status": "active"}])
        self.assertRegex(self.ok("groups", "members", g), rf"\n{uid} +{re.escape(email)} +gm_")
        user_row = json.loads(self.ok("users", "show", email, "--json").splitlines()[0])
        self.assertEqual(user_row["groups"], sorted(["admin", g]))

        self.assertEqual(self.ok("users", "revoke", email, "admin"), f"revoked admin from {email}\n")
        self.assertEqual(self.ok("groups", "remove", g),
                         f"removed group {g}; it had 1 member (requests that name it, "
                         f"e.g. /auth/verify?group={g}, are now refused)\n")
        self.assertEqual(sql(f"SELECT count(*) FROM roles WHERE name = '{g}'"), [["0"]])
        self.assertEqual(d.state(uid)["roles"], "")
        self.assertEqual(self.group_audit(), [
            ["admin_group_add", "", "local", "tarnhold-admin", "t", f"group added: {g}"],
            ["admin_group_grant", str(uid), "local", "tarnhold-admin", "t", f"group granted: {g}"],
            ["admin_group_remove", "", "local", "tarnhold-admin", "t",
             f"group removed: {g}; members: 1"],
        ])
        self.assertEqual([r[0] for r in d.audit(uid)],
                         ["admin_group_grant", "admin_group_grant", "admin_group_revoke"])

    def test_refusals_change_nothing(self):
        d, g = self.db, self.group
        uid = d.user("gr", roles=["player"])
        email = d.email("gr")
        self.ok("groups", "add", g)
        ghost, missing = d.email("ghost"), f"none-{d.tag}"
        cases = [
            (["groups", "add", g], f"{g} already exists; nothing changed"),
            (["groups", "add", "player"], "player already exists"),
            (["groups", "remove", missing], f"no group {missing}; nothing changed"),
            (["groups", "remove", "player"], "player is built in"),
            (["groups", "members", missing], f"no group {missing}"),
            (["users", "grant", email, missing], f"no group {missing}; nothing changed"),
            (["users", "grant", email, "player"], f"{email} is already in player; nothing changed"),
            (["users", "grant", ghost, g], f"no account with the address {ghost}"),
            (["users", "revoke", email, g], f"{email} is not in {g}; nothing changed"),
            (["users", "revoke", email, missing], f"no group {missing}"),
        ]
        # Only this test's rows: other suites may write at the same time.
        snapshot = lambda: (
            sql(f"SELECT id, name FROM roles WHERE name IN ('player', '{g}', '{missing}') "
                "ORDER BY id"),
            d.state(uid), sql("SELECT count(*) FROM auth_events WHERE type LIKE 'admin_group_%'"))
        before = snapshot()
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err, _ = admin(*args)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIsNotNone(LAST_FATAL.search(err), err)
                self.assertIn(message, err)
                self.assertEqual(snapshot(), before)

    def test_group_names_are_checked_before_anything_runs(self):
        for name in ["", "Ops", "a b", "ops!", "é", "x" * 65]:
            for args in (["groups", "add", name], ["groups", "remove", name],
                         ["groups", "members", name], ["users", "grant", "a@b", name],
                         ["users", "revoke", "a@b", name]):
                with self.subTest(args=args):
                    status, out, err, _ = admin(*args, dsn="postgres://127.0.0.1:1/x")
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn("invalid group", err.splitlines()[0])
        self.assertEqual(self.ok("groups", "add", "x" * 60 + self.db.tag[:4]).split()[:2],
                         ["added", "group"])
        sql(f"DELETE FROM roles WHERE name = '{'x' * 60 + self.db.tag[:4]}'")


class InviteWithGroups(unittest.TestCase):
    """invite -group: stored with the invitation, refused when unknown."""

    def invite(self, name, *extra):
        d = self.db
        return run(INVITE, ["-email", d.email(name), "-username", f"{name}_{d.tag}",
                            "-base-url", "https://x.test", *extra])

    def setUp(self):
        self.db = Accounts()
        self.group = f"ig-{self.db.tag}"
        sql(f"INSERT INTO roles (name) VALUES ('{self.group}')")

    def test_groups_are_stored_with_the_invitation(self):
        status, out, err, _ = self.invite("ig", "-group", self.group, "--group=admin",
                                          "-group", self.group)
        self.assertEqual(status, 0, err)
        self.assertIn(f"  groups:   {self.group}, admin, {self.group}\n", err)
        token = out.strip().rsplit("=", 1)[1]
        self.assertEqual(sql("SELECT string_agg(r.name, ',' ORDER BY r.name) FROM invitation_groups"
                             f" g JOIN roles r ON r.id = g.role_id WHERE g.token = '{token}'"),
                         [[f"admin,{self.group}"]])

    def test_refusals_store_nothing(self):
        missing = f"none-{self.db.tag}"
        for extra, message in [(["-group", self.group, "-group", missing],
                                f"no such group: {missing}; nothing stored"),
                               (["-group", "Ops"], 'invalid group "Ops"'),
                               (["-group", ""], 'invalid group ""')]:
            with self.subTest(extra=extra):
                before = sql("SELECT count(*) FROM registration_invites")
                status, out, err, _ = self.invite("igr", *extra)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn(message, err)
                self.assertEqual(sql("SELECT count(*) FROM registration_invites"), before)


@unittest.skipUnless(os.environ.get("TARNHOLD_BIN") and os.environ.get("SOFTAUTHN_CLI"),
                     "needs the gateway and softauthn-cli")
class RegisteredWithGroups(unittest.TestCase):
    """An invitation's groups come with the account it registers: users show,
    /auth/verify's Remote-Groups and ?group= decisions, and at once after a
    grant or a revoke."""

    def test_register_then_verify(self):
        import tempfile
        import test_cluster as gw
        d = Accounts()
        group = f"rg-{d.tag}"
        email, username = d.email("rg"), f"rg_{d.tag}"
        self.assertEqual(admin("groups", "add", group)[0], 0)
        status, out, err, _ = run(INVITE, ["-email", email, "-username", username, "-group",
                                           group, "-base-url", gw.ORIGIN])
        self.assertEqual(status, 0, err)
        token = out.strip().rsplit("=", 1)[1]
        gateway = gw.Gateway("groups")
        try:
            ip = gw.fresh_ip()
            with tempfile.TemporaryDirectory() as tmp:
                key = os.path.join(tmp, "passkey.json")
                _, begun = gateway.post_json("/auth/webauthn/register/begin",
                                             {"email": email, "invite_token": token}, ip)
                credential = gw.softauthn(["register", "--key-out", key], begun)
                _, done = gateway.post_json(
                    "/auth/webauthn/register/finish",
                    {"txn_id": begun["txn_id"], "response": credential, "invite_token": token}, ip)
                self.assertEqual(done["status"], "active")
                shown = json.loads(admin("users", "show", email, "--json")[1].splitlines()[0])
                self.assertEqual(shown["groups"], sorted([group, "player"]))

                _, begun = gateway.post_json("/auth/webauthn/login/begin", {"email": email}, ip)
                assertion = gw.softauthn(["assert", "--key", key], begun)
                headers, _ = gateway.post_json(
                    "/auth/webauthn/login/finish",
                    {"txn_id": begun["txn_id"], "response": assertion}, ip)
                cookie = headers["set-cookie"].split(";", 1)[0]

            def verify(query=""):
                status, headers, _ = gateway.request("GET", "/auth/verify" + query, ip=ip,
                                                     cookie=cookie)
                return status, headers.get("remote-groups")

            self.assertEqual(verify(), (200, f"player,{group}"))
            self.assertEqual(verify(f"?group={group}"), (200, f"player,{group}"))
            self.assertEqual(verify("?group=admin")[0], 403)
            self.assertEqual(admin("users", "grant", email, "admin")[0], 0)
            self.assertEqual(verify("?group=admin"), (200, f"admin,player,{group}"))
            self.assertEqual(admin("users", "revoke", email, group)[0], 0)
            self.assertEqual(verify(f"?group={group}")[0], 403)
            self.assertEqual(verify(), (200, "admin,player"))
        finally:
            self.assertEqual(gateway.stop(), 0, gateway.output())
            gateway.log.close()


class InviteRefusesTakenAccounts(unittest.TestCase):
    """invite stores nothing for an address or name an account already holds."""

    def test_table(self):
        d = Accounts()
        d.user("ia")
        d.user("idis", status="disabled")
        d.user("ipend", status="pending")
        cases = [
            (d.email("ia"), "fresh", "already has an active account", "tarnhold-admin recover"),
            (d.email("ia").upper(), "fresh", "already has an active account", "recover"),
            (d.email("idis"), "fresh", "already has an disabled account", "users enable"),
            ("new-" + d.email("x"), f"IA_{d.tag}", "the username ia_", "nothing stored"),
            ("new-" + d.email("y"), f"idis_{d.tag}", "belongs to the disabled account", ""),
        ]
        for email, name, message, hint in cases:
            with self.subTest(email=email, name=name):
                before = sql("SELECT count(*) FROM registration_invites")
                status, out, err, _ = run(INVITE, ["-email", email, "-username", name])
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn(message, err)
                self.assertIn(hint, err)
                self.assertEqual(sql("SELECT count(*) FROM registration_invites"), before)
        # A pending account can still be invited (its owner finishes registering).
        status, out, err, _ = run(INVITE, ["-email", d.email("ipend"), "-username", f"ipend_{d.tag}"])
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
