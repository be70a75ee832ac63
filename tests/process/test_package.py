"""scripts/package: the .deb is built and lintian finds no error in it; its
contents, conffile and dependencies are right; unpacked into a scratch root
its programs run against the test database, and the guide's package path is
followed as far as a machine without systemd allows."""

import json
import os
import re
import secrets
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ["TARNHOLD_BUILD_DIR"]
DSN = os.environ["TARNHOLD_TEST_POSTGRES_DSN"]
PGBIN = "/usr/lib/postgresql/15/bin"
PROGRAMS = ["tarnhold", "tarnhold-invite"]
if os.path.exists(os.path.join(ROOT, "cmd", "tarnhold-admin", "CMakeLists.txt")):
    PROGRAMS.append("tarnhold-admin")
# The examples of deploy/ that the guide refers to: all but the units and the
# environment file, which the package installs in their places.
EXAMPLES = sorted(
    os.path.relpath(os.path.join(d, f), os.path.join(ROOT, "deploy"))
    for d, _, files in os.walk(os.path.join(ROOT, "deploy")) for f in files
    if f not in ("env.example", "tarnhold.service", "tarnhold@.service"))


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="th-deb-")
        env = dict(os.environ, TARNHOLD_BUILD_DIR=BUILD, TARNHOLD_PACKAGE_DIR=cls.out)
        p = subprocess.run([os.path.join(ROOT, "scripts", "package")], env=env,
                           capture_output=True, text=True, timeout=900)
        cls.result = p
        cls.deb = p.stdout.strip().splitlines()[-1] if p.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr[-4000:])

    def test_contents(self):
        listing = sh("dpkg-deb", "-c", self.deb)
        entries = {}
        for line in listing.splitlines():
            f = line.split()
            entries[f[-1].lstrip(".")] = (f[0], f[1])
        for p in PROGRAMS:
            self.assertEqual(entries.get(f"/usr/bin/{p}"), ("-rwxr-xr-x", "root/root"), p)
        self.assertNotIn("/usr/bin/invite", entries)
        self.assertEqual(entries.get("/etc/vantrel-tarnhold/env"), ("-rw-r-----", "root/root"))
        for f in ("/lib/systemd/system/tarnhold.service", "/lib/systemd/system/tarnhold@.service",
                  "/usr/share/doc/vantrel-tarnhold/copyright"):
            self.assertIn(f, entries)
        # Every file of deploy/ that the guide tells an operator to copy, as
        # it is in the source tree (not compressed); the units are installed.
        examples = "/usr/share/doc/vantrel-tarnhold/examples/"
        for f in EXAMPLES:
            self.assertEqual(entries.get(examples + f), ("-rw-r--r--", "root/root"), f)
        shipped = {e[len(examples):] for e in entries
                   if e.startswith(examples) and not e.endswith("/")}
        self.assertEqual(shipped, set(EXAMPLES))

        info = sh("dpkg-deb", "-f", self.deb, "Package", "Version", "Depends")
        self.assertIn("Package: vantrel-tarnhold\n", info)
        depends = re.search(r"^Depends: (.*)$", info, re.M).group(1)
        for lib in ("adduser", "libpq5", "libssl3", "libhiredis0.14", "libcbor0.8", "libicu72"):
            self.assertRegex(depends, rf"(^|, ){re.escape(lib)}\b", depends)

        control = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, control)
        sh("dpkg-deb", "-e", self.deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertIn("/etc/vantrel-tarnhold/env\n", f.read())
        with open(os.path.join(control, "postinst")) as f:
            self.assertIn("adduser --system", f.read())

    def test_unpacked_programs_run(self):
        scratch = tempfile.mkdtemp(prefix="th-root-")
        self.addCleanup(shutil.rmtree, scratch)
        sh("dpkg-deb", "-x", self.deb, scratch)
        tarnhold = os.path.join(scratch, "usr", "bin", "tarnhold")
        with open(os.path.join(scratch, "lib/systemd/system/tarnhold.service")) as f:
            self.assertIn("ExecStart=/usr/bin/tarnhold\n", f.read())

        version = sh(tarnhold, "--version")
        deb_version = sh("dpkg-deb", "-f", self.deb, "Version").strip()
        self.assertTrue(version.startswith(f"tarnhold {deb_version} (schema "), version)
        for p in PROGRAMS[1:]:
            self.assertEqual(sh(os.path.join(scratch, "usr", "bin", p), "--version"),
                             f"{p} {deb_version}\n")

        db = "package_" + secrets.token_hex(6)
        sh(f"{PGBIN}/psql", DSN, "-qc", f"CREATE DATABASE {db}")
        self.addCleanup(sh, f"{PGBIN}/psql", DSN, "-qc", f"DROP DATABASE {db} WITH (FORCE)")
        dsn = re.sub(r"/tarnhold(\?|$)", "/" + db + r"\1", DSN, count=1)
        env = {
            "PATH": "/usr/bin:/bin",
            "TARNHOLD_HTTP_ADDR": "127.0.0.1:1",
            "TARNHOLD_POSTGRES_DSN": dsn,
            "TARNHOLD_REDIS_ADDR": os.environ["TARNHOLD_TEST_REDIS_ADDR"],
            "TARNHOLD_REDIS_PASSWORD": os.environ["TARNHOLD_TEST_REDIS_PASSWORD"],
            "TARNHOLD_SESSION_HMAC_KEY": "k" * 32,
            "TARNHOLD_ALLOWED_ORIGINS": "https://auth.example.org",
            "TARNHOLD_ENV": "prod",
        }
        check = subprocess.run([tarnhold, "check-config"], env=env, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.returncode, 1, "the empty database is older")
        self.assertIn("run tarnhold migrate", check.stderr)
        self.assertRegex(sh(tarnhold, "migrate", env=env), r"^schema created at version \d+\n$")
        self.assertEqual(sh(tarnhold, "check-config", env=env), "configuration ok\n")


    def test_guide_package_path(self):
        """docs/operations.md from the package on: a database and role with the
        guide's grants, the packaged environment file filled in as "Configure"
        says, `tarnhold migrate`, then one process started as tarnhold@PORT with
        the shipped metrics drop-in would start it, and a first invitation."""
        scratch = tempfile.mkdtemp(prefix="th-root-")
        self.addCleanup(shutil.rmtree, scratch)
        sh("dpkg-deb", "-x", self.deb, scratch)
        root = lambda path: os.path.join(scratch, path.lstrip("/"))  # noqa: E731
        guide = read(os.path.join(ROOT, "docs", "operations.md"))
        postgres = guide[guide.index("### PostgreSQL"):guide.index("### Redis")]

        # "Databases": the gateway's own role, the schema by the administrator,
        # then the guide's grants, word for word but for the role's name.
        tag = secrets.token_hex(5)
        db, role, password = f"package_{tag}", f"tarnhold_{tag}", secrets.token_hex(12)
        sh(f"{PGBIN}/psql", DSN, "-qc", f"CREATE ROLE {role} LOGIN PASSWORD '{password}'")
        self.addCleanup(sh, f"{PGBIN}/psql", DSN, "-qc", f"DROP ROLE {role}")
        sh(f"{PGBIN}/psql", DSN, "-qc", f"CREATE DATABASE {db}")
        self.addCleanup(sh, f"{PGBIN}/psql", DSN, "-qc", f"DROP DATABASE {db} WITH (FORCE)")
        admin_dsn = re.sub(r"/tarnhold(\?|$)", "/" + db + r"\1", DSN, count=1)
        sh(root("/usr/bin/tarnhold"), "migrate", env={"PATH": "/usr/bin:/bin",
                                                      "TARNHOLD_POSTGRES_DSN": admin_dsn})
        grants = re.findall(r"^GRANT .* TO tarnhold;$", postgres, re.M)
        self.assertEqual(len(grants), 2, grants)
        for grant in grants:
            sh(f"{PGBIN}/psql", admin_dsn, "-qc", grant.replace(" TO tarnhold;", f" TO {role};"))
        pg = re.match(r"postgres(?:ql)?://[^@]*@([^/]+)/", DSN).group(1)
        gateway_dsn = f"postgres://{role}:{password}@{pg}/{db}?sslmode=disable"

        # "Configure": the packaged file, with the production values of the table.
        port = free_port()
        origin = f"https://localhost:{port}"
        values = {
            "TARNHOLD_ENV": "prod",
            "TARNHOLD_POSTGRES_DSN": gateway_dsn,
            "TARNHOLD_REDIS_ADDR": os.environ["TARNHOLD_TEST_REDIS_ADDR"],
            "TARNHOLD_REDIS_PASSWORD": os.environ["TARNHOLD_TEST_REDIS_PASSWORD"],
            "TARNHOLD_SESSION_HMAC_KEY": secrets.token_hex(32),
            "TARNHOLD_WEBAUTHN_RP_ID": "localhost",
            "TARNHOLD_WEBAUTHN_RP_ORIGINS": origin,
            "TARNHOLD_ALLOWED_ORIGINS": origin,
        }
        configure = guide[guide.index("## Configure"):guide.index("## Upgrade")]
        self.assertEqual(set(re.findall(r"^\| `(TARNHOLD_[A-Z_]+)`", configure, re.M)) |
                         {"TARNHOLD_REDIS_PASSWORD"}, set(values))
        env_file = root("/etc/vantrel-tarnhold/env")
        lines = []
        for line in read(env_file).splitlines():
            name = line.split("=", 1)[0]
            lines.append(f"{name}={values[name]}" if name in values else line)
        with open(env_file, "w") as f:
            f.write("\n".join(lines) + "\n")

        # The process as systemd would start tarnhold@PORT: the environment
        # file, then the unit's and the drop-in's Environment=, then ExecStart.
        unit = read(root("/lib/systemd/system/tarnhold@.service")).replace("%i", str(port))
        drop_in = read(root("/usr/share/doc/vantrel-tarnhold/examples/systemd/"
                            "tarnhold@.service.d/metrics.conf")).replace("%i", str(port))
        self.assertEqual(re.findall(r"^EnvironmentFile=-?(.*)$", unit, re.M),
                         ["/etc/vantrel-tarnhold/env"])
        env = {"PATH": "/usr/bin:/bin"}
        for line in read(env_file).splitlines():
            if "=" in line and not line.startswith("#"):
                name, value = line.split("=", 1)
                env[name.strip()] = value.strip()
        for text in (unit, drop_in):
            for assignment in re.findall(r"^Environment=(.*)$", text, re.M):
                for word in shlex.split(assignment):
                    name, value = word.split("=", 1)
                    env[name] = value
        command = shlex.split(re.search(r"^ExecStart=[-+!@:]*(.*)$", unit, re.M).group(1))
        # The package's programs from the scratch root, the system's (env) as they are.
        command = [root(w) if os.path.exists(root(w)) and w.startswith("/usr/") else w
                   for w in command]
        metrics = env["TARNHOLD_METRICS_ADDR"]

        check = subprocess.run([command[-1], "check-config"], env=env, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual((check.returncode, check.stdout), (0, "configuration ok\n"), check.stderr)
        with open(os.path.join(scratch, "gateway.log"), "wb") as log:
            gateway = subprocess.Popen(command, env=env, stdout=log, stderr=log)
        self.addCleanup(gateway.wait, 15)
        self.addCleanup(gateway.terminate)
        self.assertEqual(get(f"http://127.0.0.1:{port}/healthz", gateway), (200, {"status": "ok"}))
        status, ready = get(f"http://{metrics}/readyz", gateway)
        self.assertEqual((status, ready["status"]), (200, "ready"))

        # "Create invitations": the link names the site without -base-url, and
        # its registration begins with the role's grants.
        invite = subprocess.run([root("/usr/bin/tarnhold-invite"), "-env-file", env_file, "-email",
                                 f"first-{tag}@example.org", "-username", f"first{tag}"],
                                env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(invite.returncode, 0, invite.stderr)
        token = re.fullmatch(re.escape(origin) + r"/register\?token=([0-9a-f]{64})\n",
                             invite.stdout).group(1)
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/auth/webauthn/register/begin", method="POST",
            data=json.dumps({"email": f"first-{tag}@example.org", "invite_token": token}).encode(),
            headers={"Content-Type": "application/json", "Origin": origin})
        with urllib.request.urlopen(request, timeout=10) as r:
            self.assertEqual(r.status, 200)
            # The passkey dialog names the site, not a display name left in the file.
            rp = json.loads(r.read())["options"]["publicKey"]["rp"]
        self.assertEqual(rp, {"id": "localhost", "name": "Vantrel"})


def read(path):
    with open(path) as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, proc, timeout=20):
    """(status, decoded JSON body) of url once the process answers."""
    deadline = time.time() + timeout
    while True:
        if proc.poll() is not None:
            raise AssertionError(f"the gateway exited with status {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
