"""scripts/package: the .deb is built and lintian finds no error in it; its
contents, conffile and dependencies are right; unpacked into a scratch root
its programs run against the test database."""

import os
import re
import secrets
import shutil
import subprocess
import tempfile
import unittest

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


if __name__ == "__main__":
    unittest.main()
