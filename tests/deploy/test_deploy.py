"""The shipped deployment files, tested as a real deployment on this machine.

Next to the gateway's own site, deploy/nginx/protected-app.conf and
deploy/caddy/Caddyfile each put a small upstream application (started here)
behind the gateway's sessions, on ports of their own, and each also a CGI
program under fcgiwrap (reached by Caddy over FastCGI, by nginx through the
program's own web server), which sees headers as CGI variables do.

nginx runs the site of deploy/nginx/tarnhold.conf (only addresses, server
name, certificate and log paths substituted) with a self-signed certificate
made here, in front of two
gateway processes in "prod" that take their settings from a copy of
deploy/env.example, the way tarnhold@.service does. Clients connect from their
own loopback addresses (127.x.y.z), so the address nginx sees differs from the
one the gateway's own connections come from (127.0.0.1).
"""
import http.client
import http.server
import json
import os
import pathlib
import random
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = (ROOT / os.environ.get("TARNHOLD_BUILD_DIR", "build")).resolve()
TARNHOLD = BUILD / "cmd/tarnhold/tarnhold"
INVITE = BUILD / "cmd/invite/invite"
SOFTAUTHN = BUILD / "tests/support/cli/softauthn-cli"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
SITE = ROOT / "deploy/nginx/tarnhold.conf"
APP_SITE = ROOT / "deploy/nginx/protected-app.conf"
CADDYFILE = ROOT / "deploy/caddy/Caddyfile"
CADDY = shutil.which("caddy")
FCGIWRAP = shutil.which("fcgiwrap") or "/usr/sbin/fcgiwrap"
TRAEFIK_MIDDLEWARE = ROOT / "deploy/traefik/tarnhold-forward-auth.yml"
ENV_EXAMPLE = ROOT / "deploy/env.example"
UNITS = ROOT / "deploy/systemd"
INSTALLED_BINARY = "/usr/local/bin/tarnhold"

REGISTER_BEGIN_LIMIT = 2

# Every header the shipped proxy examples hand to the application for the
# signed-in person, and which of the gateway's values it carries.
IDENTITY_HEADERS = {
    "Remote-User": "user", "Remote-Email": "email", "Remote-Groups": "groups",
    "Remote-Name": "name",
    "X-Remote-User": "user", "X-Remote-Email": "email", "X-Remote-Groups": "groups",
    "X-Remote-Name": "name",
    "X-Forwarded-User": "user", "X-Forwarded-Email": "email", "X-Forwarded-Groups": "groups",
    "X-Forwarded-Preferred-Username": "user",
    "X-Auth-Request-User": "user", "X-Auth-Request-Email": "email",
    "X-Auth-Request-Groups": "groups", "X-Auth-Request-Preferred-Username": "user",
    "X-Webauth-User": "user", "X-Webauth-Email": "email", "X-Webauth-Groups": "groups",
    "X-Webauth-Name": "name", "X-Webauth-Fullname": "name",
}


def spellings(name):
    """Spellings of a header name that a CGI application reads as one variable:
    "-" or "_" between the words, in any letter case."""
    words = name.split("-")
    under = "_".join(words)
    out = {name, name.lower(), name.upper(), under, under.upper(), under.lower()}
    if len(words) > 2:
        out.add(words[0] + "-" + "_".join(words[1:]))
    return sorted(out)


def cgi_name(name):
    return "HTTP_" + name.upper().replace("-", "_")


def go_canonical(name):
    """A header name as Go's net/http keeps it (textproto.CanonicalMIMEHeaderKey)."""
    out, upper = [], True
    for c in name:
        out.append(c.upper() if upper else c.lower())
        upper = c == "-"
    return "".join(out)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_address():
    """A fresh loopback address, so that no run shares a rate-limit bucket."""
    return "127.%d.%d.%d" % (random.randint(64, 254), random.randint(0, 255), random.randint(1, 254))


def wait_listening(port, proc, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{what} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{what} is not listening on port {port}")


def parse_env_file(text):
    """NAME=value lines, read literally, as both systemd and `invite` read them."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        name, value = line.split("=", 1)
        env[name.strip()] = value.strip()
    return env


def psql(sql, **params):
    """Runs sql (with :'name' placeholders) and returns the rows as lists of fields."""
    args = ["psql", os.environ["TARNHOLD_POSTGRES_DSN"], "-X", "-A", "-t", "-q", "-F", "\t",
            "-v", "ON_ERROR_STOP=1"]
    for k, v in params.items():
        args += ["-v", f"{k}={v}"]
    out = subprocess.run(args, input=sql, capture_output=True, text=True, timeout=20, check=True)
    return [line.split("\t") for line in out.stdout.splitlines() if line]


class Gateway:
    """One gateway process, started like an instance of tarnhold@.service."""

    def __init__(self, name, port, env_file, workdir, unit_env=None):
        self.name, self.port, self.env_file, self.workdir = name, port, env_file, workdir
        # Environment= lines of drop-ins, applied after the file as systemd does.
        self.unit_env = unit_env or {}
        self.proc = None
        self.start()

    def start(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(parse_env_file(self.env_file.read_text()))
        env.update(self.unit_env)
        env["TARNHOLD_HTTP_ADDR"] = f"127.0.0.1:{self.port}"
        self.out = open(self.workdir / f"{self.name}.out", "ab")
        self.err = open(self.workdir / f"{self.name}.err", "ab")
        self.proc = subprocess.Popen([str(TARNHOLD)], env=env, stdout=self.out, stderr=self.err)
        wait_listening(self.port, self.proc, f"gateway {self.name}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.out, self.err):
            f.close()

    def log(self):
        return (self.workdir / f"{self.name}.out").read_text(errors="replace")


class UpstreamApp:
    """The protected application: answers every GET with 200 (/fail with 500)
    and records the headers each request arrived with."""

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                seen.append((self.path, [(k.lower(), v) for k, v in self.headers.items()]))
                status, body = (500, b"app failed") if self.path == "/fail" else (
                    200, b"app " + self.path.encode())
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


CGI_SCRIPT = """#!/usr/bin/python3
# Answers with the request's header variables as a CGI program gets them,
# each with every value it was given (a name can arrive more than once).
import json, sys
env = {}
for entry in open("/proc/self/environ", "rb").read().split(b"\\0"):
    name, eq, value = entry.decode(errors="replace").partition("=")
    if eq and name.startswith("HTTP_"):
        env.setdefault(name, []).append(value)
sys.stdout.buffer.write(b"Content-Type: application/json\\r\\n\\r\\n" + json.dumps(env).encode())
"""


class CGIApp:
    """A CGI program under fcgiwrap: the way PHP-FPM and CGI applications see
    headers, as HTTP_* variables with "-" turned into "_" and upper case."""

    def __init__(self, workdir):
        self.script = workdir / "app.cgi"
        self.script.write_text(CGI_SCRIPT)
        os.chmod(self.script, 0o755)
        self.port = free_port()
        self.log = open(workdir / "fcgiwrap.log", "ab")
        self.proc = subprocess.Popen(
            [FCGIWRAP, "-f", "-c", "4", "-s", f"tcp:127.0.0.1:{self.port}"],
            stdout=self.log, stderr=self.log)
        wait_listening(self.port, self.proc, "fcgiwrap")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()


class FailingGateway:
    """Stands in for the gateway's /auth/verify: answers every request with
    `status`, or closes the connection without a reply when it is None."""

    def __init__(self):
        stub = self
        self.status = 503

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if stub.status is None:
                    self.close_connection = True
                    return
                self.send_response(stub.status)
                self.send_header("Retry-After", "5")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def substitute(text, pairs, what):
    for old, new in pairs:
        if old not in text:
            raise AssertionError(f"{what} no longer contains {old!r}")
        text = text.replace(old, new)
    return text


class Deployment:
    """nginx and two gateways under one temporary directory."""

    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tarnhold-deploy-"))
        # nginx's workers run as nobody when the test runs as root; they need
        # to reach their temporary directories below this one.
        os.chmod(self.dir, 0o711)
        self.https_port, self.http_port = free_port(), free_port()
        self.app_port, self.caddy_port = free_port(), free_port()
        # The CGI application behind nginx and behind Caddy, its own web
        # server, and a site whose gateway fails.
        self.cgi_nginx_port, self.cgi_caddy_port = free_port(), free_port()
        self.cgi_http_port, self.unavailable_port = free_port(), free_port()
        self.origin = f"https://localhost:{self.https_port}"
        self.gateways = []
        self.nginx = None
        self.caddy = None
        self.app = None
        self.cgi = None
        self.failing = None
        try:
            self._certificate()
            self._env_file()
            for name in ("a", "b"):
                self.gateways.append(Gateway(name, free_port(), self.env_file, self.dir))
            self.app = UpstreamApp()
            self.cgi = CGIApp(self.dir)
            self.failing = FailingGateway()
            self._nginx()
            if CADDY:
                self._caddy()
        except BaseException:
            self.close()
            raise

    def _certificate(self):
        self.cert, self.key = self.dir / "cert.pem", self.dir / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", str(self.key), "-out", str(self.cert)],
                       check=True, capture_output=True, timeout=30)
        self.tls = ssl.create_default_context(cafile=str(self.cert))

    def _env_file(self):
        """deploy/env.example with this machine's servers, key, origins and limit."""
        values = {
            "TARNHOLD_POSTGRES_DSN": os.environ["TARNHOLD_POSTGRES_DSN"],
            "TARNHOLD_REDIS_ADDR": os.environ["TARNHOLD_REDIS_ADDR"],
            "TARNHOLD_REDIS_PASSWORD": os.environ["TARNHOLD_REDIS_PASSWORD"],
            "TARNHOLD_SESSION_HMAC_KEY": secrets.token_hex(32),
            "TARNHOLD_ENV": "prod",
            "TARNHOLD_WEBAUTHN_RP_ID": "localhost",
            "TARNHOLD_WEBAUTHN_RP_ORIGINS": self.origin,
            "TARNHOLD_ALLOWED_ORIGINS": self.origin,
            "TARNHOLD_RATELIMIT_REGISTER_BEGIN": str(REGISTER_BEGIN_LIMIT),
            "TARNHOLD_RETURN_ORIGINS":
                f"https://localhost:{self.app_port},https://localhost:{self.caddy_port}",
            # All hosts here are "localhost", which shares cookies across ports.
            "TARNHOLD_COOKIE_DOMAIN": "",
        }
        lines = []
        for line in ENV_EXAMPLE.read_text().splitlines():
            # Settings that are off by default stand commented out ("#NAME=value").
            name = line.removeprefix("#").split("=", 1)[0]
            if name in values:
                line = f"{name}={values.pop(name)}"
            lines.append(line)
        if values:
            raise AssertionError(f"deploy/env.example lacks {sorted(values)}")
        self.env_file = self.dir / "env"
        self.env_file.write_text("\n".join(lines) + "\n")
        os.chmod(self.env_file, 0o600)

    def _nginx(self):
        a, b = self.gateways
        self.access_log = self.dir / "access.log"
        self.error_log = self.dir / "error.log"
        site = SITE.read_text()
        for old, new in [
            ("127.0.0.1:8081", f"127.0.0.1:{a.port}"),
            ("127.0.0.1:8082", f"127.0.0.1:{b.port}"),
            ("listen 80;", f"listen 127.0.0.1:{self.http_port};"),
            ("listen [::]:80;", ""),
            ("listen 443 ssl http2;", f"listen 127.0.0.1:{self.https_port} ssl http2;"),
            ("listen [::]:443 ssl http2;", ""),
            ("/etc/letsencrypt/live/auth.example.org/fullchain.pem", str(self.cert)),
            ("/etc/letsencrypt/live/auth.example.org/privkey.pem", str(self.key)),
            ("/var/log/nginx/tarnhold.access.log", str(self.access_log)),
            ("/var/log/nginx/tarnhold.error.log", str(self.error_log)),
            ("server_name auth.example.org;", "server_name localhost;"),
        ]:
            if old not in site:
                raise AssertionError(f"deploy/nginx/tarnhold.conf no longer contains {old!r}")
            site = site.replace(old, new)
        (self.dir / "tarnhold.conf").write_text(site)
        sites = [
            self._protected_site(self.app_port, self.app.port),
            # The application's own web server in front of the CGI program
            # accepts underscores in header names, as Apache and PHP's do.
            self._protected_site(self.cgi_nginx_port, self.cgi_http_port, "cgi"),
            f"""server {{
    listen 127.0.0.1:{self.cgi_http_port};
    underscores_in_headers on;
    location / {{
        include /etc/nginx/fastcgi_params;
        fastcgi_param SCRIPT_FILENAME {self.cgi.script};
        fastcgi_pass 127.0.0.1:{self.cgi.port};
    }}
}}
""",
            self._protected_site(self.unavailable_port, self.app.port, "unavailable", [
                ("proxy_pass http://tarnhold/auth/verify;",
                 f"proxy_pass http://127.0.0.1:{self.failing.port}/auth/verify;")]),
        ]
        (self.dir / "protected-app.conf").write_text("\n".join(sites))
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        temp = "".join(f"    {kind}_temp_path {self.dir / kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (self.dir / "nginx.conf").write_text(
            f"{user}daemon off;\nworker_processes 1;\npid {self.dir / 'nginx.pid'};\n"
            f"error_log {self.dir / 'nginx.log'} notice;\n"
            "events { worker_connections 512; }\n"
            "http {\n    include /etc/nginx/mime.types;\n" + temp +
            f"    access_log off;\n    include {self.dir / 'tarnhold.conf'};\n"
            f"    include {self.dir / 'protected-app.conf'};\n}}\n")
        test = subprocess.run([NGINX, "-t", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                               "-e", str(self.dir / "nginx.log")], capture_output=True, text=True)
        if test.returncode != 0:
            raise AssertionError("nginx -t refused the site:\n" + test.stderr)
        self.nginx = subprocess.Popen([NGINX, "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                       "-e", str(self.dir / "nginx.log")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.https_port, self.nginx, "nginx")

    def _protected_site(self, port, app_port, name=None, more=()):
        """deploy/nginx/protected-app.conf on `port` for the application on app_port."""
        site = substitute(APP_SITE.read_text(), [
            ("server 127.0.0.1:9000;", f"server 127.0.0.1:{app_port};"),
            ("listen 443 ssl http2;", f"listen 127.0.0.1:{port} ssl http2;"),
            ("listen [::]:443 ssl http2;", ""),
            ("server_name app.example.org;", "server_name localhost;"),
            ("/etc/letsencrypt/live/app.example.org/fullchain.pem", str(self.cert)),
            ("/etc/letsencrypt/live/app.example.org/privkey.pem", str(self.key)),
            *more,
        ], "deploy/nginx/protected-app.conf")
        if name:
            site = site.replace("protected_app", f"protected_{name}_app")
        return site

    def _caddy(self):
        a, b = self.gateways

        def site(port, upstream):
            return substitute(CADDYFILE.read_text(), [
                ("app.example.org {", f"https://localhost:{port} {{\n\ttls {self.cert} {self.key}"),
                ("127.0.0.1:8081 127.0.0.1:8082", f"127.0.0.1:{a.port} 127.0.0.1:{b.port}"),
                ("reverse_proxy 127.0.0.1:9000", upstream),
            ], "deploy/caddy/Caddyfile")

        sites = site(self.caddy_port, f"reverse_proxy 127.0.0.1:{self.app.port}") + site(
            # Caddy speaking FastCGI to the CGI program, as to PHP-FPM.
            self.cgi_caddy_port,
            f"reverse_proxy 127.0.0.1:{self.cgi.port} {{\n\t\t\ttransport fastcgi {{\n"
            f"\t\t\t\tenv SCRIPT_FILENAME {self.cgi.script}\n\t\t\t}}\n\t\t}}")
        caddy_dir = self.dir / "caddy"
        caddy_dir.mkdir()
        (caddy_dir / "Caddyfile").write_text(
            f"{{\n\tadmin off\n\tauto_https off\n\tstorage file_system {caddy_dir}\n}}\n\n" + sites)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(caddy_dir),
               "XDG_DATA_HOME": str(caddy_dir), "XDG_CONFIG_HOME": str(caddy_dir)}
        self.caddy_log = open(self.dir / "caddy.log", "ab")
        self.caddy = subprocess.Popen([CADDY, "run", "--config", str(caddy_dir / "Caddyfile"),
                                       "--adapter", "caddyfile"], env=env,
                                      stdout=self.caddy_log, stderr=self.caddy_log)
        wait_listening(self.caddy_port, self.caddy, "caddy")
        wait_listening(self.cgi_caddy_port, self.caddy, "caddy")

    def close(self):
        if self.caddy and self.caddy.poll() is None:
            self.caddy.terminate()
            try:
                self.caddy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.caddy.kill()
                self.caddy.wait()
        for part in (self.app, self.failing):
            if part:
                part.close()
        if self.nginx and self.nginx.poll() is None:
            self.nginx.send_signal(signal.SIGQUIT)  # graceful stop
            try:
                self.nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()
        if self.cgi:
            self.cgi.close()
        for g in self.gateways:
            g.stop()
        if os.environ.get("TARNHOLD_DEPLOY_KEEP"):
            print(f"deployment files kept in {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def diagnostics(self):
        parts = []
        for name in ("nginx.log", "error.log", "caddy.log", "fcgiwrap.log", "a.err", "b.err"):
            p = self.dir / name
            if p.exists() and p.stat().st_size:
                parts.append(f"--- {name}\n" + p.read_text(errors="replace")[-3000:])
        return "\n".join(parts)

    def upstream_of(self, source, path, after):
        """The gateway address that served the first request logged after byte `after` of
        the access log from `source` for `path`."""
        deadline = time.time() + 5
        while time.time() < deadline:
            with open(self.access_log, "rb") as f:
                f.seek(after)
                for line in f.read().decode().splitlines():
                    if line.startswith(source + " ") and f" {path} " in line:
                        # After a retry the list names every process tried; the last one answered.
                        tried = re.search(r"upstream=(.*) upstream_status=", line).group(1)
                        return tried.split(", ")[-1]
            time.sleep(0.02)
        raise AssertionError(f"no access log line for {source} {path}")

    def wait_in_service(self, gateway, timeout=15):
        """Sends requests until nginx serves one from gateway again (after fail_timeout)."""
        c = Client(self)
        address = f"127.0.0.1:{gateway.port}"
        deadline = time.time() + timeout
        try:
            while time.time() < deadline:
                mark = self.access_log.stat().st_size
                c.request("GET", "/healthz")
                if self.upstream_of(c.source, "/healthz", mark) == address:
                    return
                time.sleep(0.2)
        finally:
            c.close()
        raise AssertionError(f"nginx does not send requests to {address} again")

    def invite(self, email, username):
        """Runs `invite` with the deployment's environment file and nothing else;
        the link's address comes from the file's TARNHOLD_WEBAUTHN_RP_ORIGINS."""
        out = subprocess.run([str(INVITE), "-env-file", str(self.env_file), "-email", email,
                              "-username", username],
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise AssertionError("invite failed: " + out.stderr)
        m = re.fullmatch(re.escape(self.origin) + r"/register\?token=([0-9a-f]{64})\n", out.stdout)
        if not m:
            raise AssertionError("unexpected invite output: " + out.stdout)
        return m.group(1)


class Client:
    """An HTTPS client of the site, connecting from its own loopback address."""

    def __init__(self, deploy, port=None):
        self.d = deploy
        self.port = port or deploy.https_port
        self.source = client_address()
        # Marks this client's rows in the shared database.
        self.agent = "tarnhold-deploy-test/" + secrets.token_hex(6)
        self.conn = None
        self.cookie = None

    def _connect(self):
        self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.d.tls,
                                                source_address=(self.source, 0), timeout=20)

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers as a list of pairs, body bytes); keeps the connection."""
        h = {"Host": f"localhost:{self.port}", "User-Agent": self.agent}
        if method not in ("GET", "HEAD"):
            h["Origin"] = self.d.origin
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        if self.cookie:
            h["Cookie"] = self.cookie
        h.update(headers or {})
        if self.conn is None:
            self._connect()
        try:
            self.conn.request(method, path, body=body, headers=h)
            r = self.conn.getresponse()
            data = r.read()
        except BaseException:
            self.close()
            raise
        if r.getheader("Connection", "").lower() == "close":
            self.close()
        return r.status, r.getheaders(), data

    def post_json(self, path, body, expect=200):
        status, headers, data = self.request("POST", path, body)
        if status != expect:
            raise AssertionError(f"POST {path}: {status} {data!r}")
        return headers, data

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None


def softauthn(command, key, reply):
    flag = "--key-out" if command == "register" else "--key"
    out = subprocess.run([str(SOFTAUTHN), command, "--rp-id", "localhost", "--origin", D.origin,
                          flag, str(key)], input=reply, capture_output=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"softauthn-cli {command}: {out.stderr.decode()}")
    return json.loads(out.stdout)


def register(client):
    """Registers a new account with one passkey; returns (email, username, key file)."""
    tag = secrets.token_hex(5)
    email, username = f"deploy-{tag}@example.org", f"d{tag}"
    token = D.invite(email, username)
    key = D.dir / f"{username}.key"
    _, reply = client.post_json("/auth/webauthn/register/begin",
                                {"email": email, "invite_token": token})
    begin = json.loads(reply)
    response = softauthn("register", key, reply)
    _, reply = client.post_json("/auth/webauthn/register/finish",
                                {"txn_id": begin["txn_id"], "response": response,
                                 "invite_token": token})
    if json.loads(reply)["status"] != "active":
        raise AssertionError("account not active after its first passkey: " + reply.decode())
    return email, username, key


def login(client, email, key, on_begin=None, return_to=None):
    """Passkey login; returns the headers and the decoded body of the finish reply."""
    _, reply = client.post_json("/auth/webauthn/login/begin", {"email": email})
    if on_begin:
        on_begin()
    response = softauthn("assert", key, reply)
    body = {"txn_id": json.loads(reply)["txn_id"], "response": response}
    if return_to is not None:
        body["return_to"] = return_to
    headers, reply = client.post_json("/auth/webauthn/login/finish", body)
    return headers, json.loads(reply)


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


D = None


def setUpModule():
    global D
    missing = [v for v in ("TARNHOLD_POSTGRES_DSN", "TARNHOLD_REDIS_ADDR", "TARNHOLD_REDIS_PASSWORD")
               if not os.environ.get(v)]
    if missing:
        raise RuntimeError(f"{', '.join(missing)} not set: run eval \"$(scripts/services start)\"")
    for p in (TARNHOLD, INVITE, SOFTAUTHN):
        if not os.access(p, os.X_OK):
            raise RuntimeError(f"{p} is not built (TARNHOLD_BUILD_DIR={BUILD})")
    if not os.access(FCGIWRAP, os.X_OK):
        raise RuntimeError("fcgiwrap is not installed: run scripts/setup")
    D = Deployment()


def tearDownModule():
    if D:
        D.close()


class DeployTest(unittest.TestCase):
    def client(self):
        c = Client(D)
        self.addCleanup(c.close)
        return c

    def run(self, result=None):
        # Show what nginx and the gateways said when a test fails.
        before = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > before and D:
            print("\n" + D.diagnostics(), file=sys.stderr)


class Files(unittest.TestCase):
    """The files themselves, without a running deployment."""

    def test_env_example_lists_every_variable_in_a_format_both_readers_share(self):
        sources = "".join(p.read_text() for p in (ROOT / "src/config").glob("*.cpp"))
        read = set(re.findall(r'"(TARNHOLD_[A-Z_]+)"', sources))
        self.assertGreaterEqual(len(read), 14)
        text = ENV_EXAMPLE.read_text()
        listed = []
        for line in text.splitlines():
            # A setting that is off by default is listed commented out.
            if line.startswith("#TARNHOLD_"):
                line = line[1:]
            if line.startswith("#") or not line.strip():
                continue
            # systemd would strip quotes and backslashes that `invite` keeps.
            self.assertRegex(line, r"^TARNHOLD_[A-Z_]+=[^\s\"'\\]([^\"'\\]*[^\s\"'\\])?$")
            listed.append(line.split("=", 1)[0])
        self.assertEqual(sorted(listed), sorted(read))
        self.assertIn("TARNHOLD_ENV=prod\n", text)

    def test_dashboard_shows_every_event_on_an_axis_of_its_own_unit(self):
        dashboard = json.loads((ROOT / "deploy/grafana/tarnhold.json").read_text())
        shown = set()
        for panel in dashboard["panels"]:
            names = {n for t in panel["targets"] for n in re.findall(r"\btarnhold_[a-z_]+", t["expr"])}
            # Bytes and counts on one axis hide one of them.
            if any(n.endswith("_bytes") for n in names):
                self.assertEqual((panel["fieldConfig"]["defaults"]["unit"], len(names)),
                                 ("bytes", 1), panel["title"])
            shown |= names
        for name in ("http_requests_total", "http_requests_refused_total", "signins_total",
                     "signouts_total", "sessions_issued_total", "sessions_revoked_total",
                     "registrations_total", "activations_total", "ratelimit_refusals_total",
                     "postgres_statement_errors_total", "postgres_deadlines_total",
                     "redis_errors_total", "process_resident_memory_bytes",
                     "http_connections_open"):
            self.assertIn("tarnhold_" + name, shown)

    def test_units_read_invites_environment_file_and_verify(self):
        listing = subprocess.run([str(INVITE), "-h"], capture_output=True, text=True).stderr
        env_file = re.search(r'-env-file string\n.*\(default "([^"]+)"\)', listing).group(1)
        units = {}
        for name in ("tarnhold.service", "tarnhold@.service"):
            text = (UNITS / name).read_text()
            self.assertIn(f"\nEnvironmentFile={env_file}\n", text)
            service = text.split("[Service]")[1].split("[Install]")[0]
            units[name] = sorted(l for l in service.splitlines()
                                 if l and not l.startswith("#")
                                 and not l.startswith(("ExecStart=", "SyslogIdentifier=")))
        # The template is the single-process unit with a port per instance.
        self.assertEqual(units["tarnhold.service"], units["tarnhold@.service"])

        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            for name, target in (("tarnhold.service", "tarnhold.service"),
                                 ("tarnhold@.service", "tarnhold@8081.service")):
                path = pathlib.Path(tmp) / target
                # verify insists that the program exists.
                path.write_text((UNITS / name).read_text().replace(INSTALLED_BINARY, str(TARNHOLD)))
                v = subprocess.run(["systemd-analyze", "verify", "--man=no", str(path)],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((v.returncode, v.stderr), (0, ""), target)
                # Exposure 2.0 or below out of 10.
                s = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                    "--threshold=20", str(path)],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(s.returncode, 0, s.stdout[-400:] + s.stderr)


class OperatorSQL(unittest.TestCase):
    """The SQL of docs/operations.md against the real schema, always rolled back."""

    BLOCKS = re.findall(r"```sql\n(.*?)```", (ROOT / "docs/operations.md").read_text(), re.S)

    def run_rolled_back(self, sql):
        # CONCURRENTLY is not allowed inside a transaction; the statement is the same otherwise.
        return psql("BEGIN;\n" + sql.replace(" CONCURRENTLY", "") + "\nROLLBACK;\n")

    def test_every_statement_runs(self):
        # Tasks the operator command covers are shown as commands; the rest stay SQL.
        self.assertTrue(self.BLOCKS, "no SQL blocks found in docs/operations.md")
        for block in self.BLOCKS:
            with self.subTest(block=block[:60]):
                self.run_rolled_back(block)

    def test_cleanup_removes_only_what_is_dead(self):
        cleanup = [b for b in self.BLOCKS if "DELETE FROM sessions" in b]
        self.assertEqual(len(cleanup), 1)
        t = secrets.token_hex(4)
        sid = lambda name: f"'{(t + name).ljust(64, '0')}'"  # noqa: E731
        setup = f"""
INSERT INTO sessions (id, user_id, created_at, expires_at, revoked) VALUES
  ({sid('live')}, 1, now(), now() + interval '1 day', false),
  ({sid('expired')}, 1, now() - interval '15 days', now() - interval '1 day', false),
  ({sid('revoked')}, 1, now(), now() + interval '1 day', true);
INSERT INTO registration_invites (token, email, username, created_at, expires_at, consumed_at) VALUES
  ({sid('open')}, '{t}@x', 'u', now(), now() + interval '7 days', NULL),
  ({sid('usedrecent')}, '{t}@x', 'u', now(), now() + interval '7 days', now() - interval '1 day'),
  ({sid('usedold')}, '{t}@x', 'u', now() - interval '40 days', now(), now() - interval '31 days'),
  ({sid('expiredold')}, '{t}@x', 'u', now() - interval '50 days', now() - interval '31 days', NULL);
INSERT INTO auth_events (created_at, type, ip, user_agent, ok, detail) VALUES
  (now() - interval '181 days', 'login_finish', '', '', true, '{t}old'),
  (now() - interval '179 days', 'login_finish', '', '', true, '{t}kept');
INSERT INTO users (email, username, username_ci, webauthn_handle, status, created_at) VALUES
  ('{t}p1@x', '{t}p1', '{t}p1', '\\x{t}01', 'pending', now() - interval '2 days'),
  ('{t}p2@x', '{t}p2', '{t}p2', '\\x{t}02', 'pending', now()),
  ('{t}a1@x', '{t}a1', '{t}a1', '\\x{t}03', 'active', now() - interval '2 days');
"""
        report = f"""
SELECT 's', substr(id, 9, 10) FROM sessions WHERE id LIKE '{t}%'
UNION ALL SELECT 'i', substr(token, 9, 10) FROM registration_invites WHERE token LIKE '{t}%'
UNION ALL SELECT 'a', substr(detail, 9) FROM auth_events WHERE detail LIKE '{t}%'
UNION ALL SELECT 'u', substr(username, 9) FROM users WHERE username LIKE '{t}%'
ORDER BY 1, 2;
"""
        left = self.run_rolled_back(setup + cleanup[0] + report)
        self.assertEqual([tuple(r) for r in left], [
            ("a", "kept"), ("i", "open000000"), ("i", "usedrecent"), ("s", "live000000"),
            ("u", "a1"), ("u", "p2")])


class Site(DeployTest):
    def test_passkey_login_through_nginx_records_the_real_client(self):
        c = self.client()
        email, username, key = register(c)
        headers, _ = login(c, email, key)

        cookies = header(headers, "Set-Cookie")
        self.assertEqual(len(cookies), 1, cookies)
        attrs = [a.strip() for a in cookies[0].split(";")]
        self.assertRegex(attrs[0], r"^sid=[0-9a-f]{64}\.")
        self.assertIn("Secure", attrs)
        self.assertIn("HttpOnly", attrs)
        self.assertEqual(header(headers, "Strict-Transport-Security"), ["max-age=31536000"])

        uid = psql("SELECT id FROM users WHERE email = :'email'", email=email)[0][0]
        sessions = psql("SELECT ip, user_agent FROM sessions WHERE user_id = :'uid'", uid=uid)
        self.assertEqual(sessions, [[c.source, c.agent]])
        events = psql("SELECT type, ip FROM auth_events WHERE user_id = :'uid' ORDER BY id", uid=uid)
        self.assertIn("login_finish", [t for t, _ in events])
        self.assertEqual({ip for _, ip in events}, {c.source}, events)

        c.cookie = attrs[0]
        status, headers, body = c.request("GET", "/whoami")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["username"], username)
        self.assertEqual(header(headers, "Strict-Transport-Security"), ["max-age=31536000"])

    def test_forged_forwarding_headers_do_not_reach_the_gateway(self):
        c = self.client()
        statuses = []
        for i in range(REGISTER_BEGIN_LIMIT + 1):
            forged = f"203.0.113.{i + 1}, 198.51.100.{i + 1}"
            status, headers, _ = c.request(
                "POST", "/auth/webauthn/register/begin",
                {"email": f"nobody-{secrets.token_hex(4)}@example.org", "invite_token": "x" * 64},
                {"X-Forwarded-For": forged, "X-Forwarded-Proto": "http", "Forwarded": "for=203.0.113.9"})
            statuses.append(status)
            # The scheme is nginx's too: the reply still says HTTPS.
            self.assertEqual(header(headers, "Strict-Transport-Security"), ["max-age=31536000"])
        self.assertNotIn(429, statuses[:REGISTER_BEGIN_LIMIT])
        self.assertEqual(statuses[REGISTER_BEGIN_LIMIT], 429, statuses)

        # Another client is not affected: the limit follows the real address.
        other = self.client()
        status, _, _ = other.request("POST", "/auth/webauthn/register/begin",
                                     {"email": "nobody@example.org", "invite_token": "x" * 64},
                                     {"X-Forwarded-For": c.source})
        self.assertNotEqual(status, 429)
        # The audit trail names the real client, never a forged one.
        rows = psql("SELECT ip, detail FROM auth_events WHERE user_agent = :'ua'", ua=c.agent)
        self.assertEqual(rows, [[c.source, "invalid invite"]] * REGISTER_BEGIN_LIMIT)

    def test_ceremony_begun_on_one_process_finishes_on_the_other(self):
        c = self.client()
        email, _, key = register(c)
        gateways = {f"127.0.0.1:{g.port}" for g in D.gateways}
        for _ in range(4):
            mark = D.access_log.stat().st_size
            upstream = {}

            def begun():
                upstream["begin"] = D.upstream_of(c.source, "/auth/webauthn/login/begin", mark)

            login(c, email, key, on_begin=begun)
            upstream["finish"] = D.upstream_of(c.source, "/auth/webauthn/login/finish", mark)
            self.assertLessEqual(set(upstream.values()), gateways)
            if upstream["begin"] != upstream["finish"]:
                return
        self.fail("nginx never sent a finish to the other process")

    def test_limits_pass_what_the_gateway_accepts(self):
        c = self.client()
        # A body of exactly 1 MiB reaches the gateway (nginx would answer 413).
        prefix, suffix = b'{"email":"', b'@example.org"}'
        body = prefix + b"a" * (1048576 - len(prefix) - len(suffix)) + suffix
        status, headers, data = c.request("POST", "/auth/webauthn/login/begin", body,
                                          {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data[:200])
        # 900 KB of request headers, one line alone 300 KB, reach it as well.
        big = {f"X-Filler-{i}": "f" * 150_000 for i in range(4)}
        big["X-Filler-Large"] = "g" * 300_000
        status, headers, data = c.request("GET", "/healthz", headers=big)
        self.assertEqual((status, data), (200, b'{"status":"ok"}\n'))
        self.assertEqual(header(headers, "X-Frame-Options"), ["DENY"])

    def test_keeps_upstream_connections_alive(self):
        if not shutil.which("ss"):
            self.skipTest("ss (iproute2) is not installed")
        c = self.client()
        for _ in range(6):
            self.assertEqual(c.request("GET", "/healthz")[0], 200)
        ports = " or ".join(f"dport = :{g.port}" for g in D.gateways)
        out = subprocess.run(["ss", "-Htn", "state", "established", f"( {ports} )"],
                             capture_output=True, text=True, check=True).stdout
        # Without HTTP/1.1 keep-alive nginx would close each one after its reply.
        self.assertGreaterEqual(len(out.splitlines()), 1, "no idle connection to the gateways")

    def test_plain_http_redirects_to_https(self):
        conn = http.client.HTTPConnection("127.0.0.1", D.http_port, timeout=10)
        conn.request("GET", "/login?x=1", headers={"Host": "localhost"})
        r = conn.getresponse()
        self.assertEqual((r.status, r.getheader("Location")), (301, "https://localhost/login?x=1"))
        conn.close()

    def test_metrics_drop_in_fits_a_five_digit_instance_port(self):
        drop_in = (UNITS / "tarnhold@.service.d/metrics.conf").read_text()
        value = re.search(r"^Environment=TARNHOLD_METRICS_ADDR=(\S+)$", drop_in, re.M).group(1)
        port = free_port()
        while port < 10000:
            port = free_port()
        metrics = value.replace("%i", str(port))
        g = Gateway("metrics", port, D.env_file, D.dir, {"TARNHOLD_METRICS_ADDR": metrics})
        self.addCleanup(g.stop)
        conn = http.client.HTTPConnection(*metrics.rsplit(":", 1), timeout=10)
        self.addCleanup(conn.close)
        conn.request("GET", "/readyz")
        r = conn.getresponse()
        self.assertEqual((r.status, json.loads(r.read())["status"]), (200, "ready"))

    def test_stopping_one_process_loses_no_retryable_request(self):
        # Named to run last; it restarts the stopped process all the same.
        victim = D.gateways[0]
        stop = threading.Event()
        results = []  # (finished at, path, status or error)
        lock = threading.Lock()

        def flow():
            c = Client(D)
            paths = ["/healthz", "/api/invite?token=" + "0" * 64]
            n = 0
            while not stop.is_set():
                path = paths[n % 2]
                n += 1
                try:
                    status, _, _ = c.request("GET", path)
                except Exception as e:  # noqa: BLE001 - every failure is a lost request
                    status = repr(e)
                with lock:
                    results.append((time.monotonic(), path, status))
            c.close()

        threads = [threading.Thread(target=flow) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            time.sleep(0.8)
            victim.proc.send_signal(signal.SIGTERM)
            rc = victim.proc.wait(timeout=15)
            exited = time.monotonic()
            time.sleep(0.8)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
            if victim.proc.poll() is not None:
                victim.stop()
                victim.start()
                D.wait_in_service(victim)

        self.assertEqual(rc, 0)
        self.assertIn('"msg":"shutting down"', victim.log())
        expected = {"/healthz": 200, "/api/invite?token=" + "0" * 64: 404}
        lost = [(p, s) for _, p, s in results if s != expected[p]]
        self.assertEqual(lost, [], f"{len(lost)} of {len(results)} requests lost")
        after = [r for r in results if r[0] > exited]
        self.assertGreater(len(after), 10, "the other process did not keep serving")


class ProtectedApp(DeployTest):
    """Another application behind the gateway's sessions, through each proxy."""

    FORGED = {"Remote-User": "admin", "Remote-Groups": "admin", "Remote-Email": "x@evil.example",
              "Remote-Name": "admin"}

    def journey(self, port):
        target = f"https://localhost:{port}"
        path = "/docs/page?x=1&y=a%2Fb"
        gw = self.client()
        email, username, key = register(gw)
        app = Client(D, port)
        self.addCleanup(app.close)
        browser = {"Accept": "text/html,application/xhtml+xml", **self.FORGED}
        first = len(D.app.seen)

        # Not signed in: a browser is sent to the login page, a script gets 401.
        status, headers, body = app.request("GET", path, headers=browser)
        self.assertEqual(status, 302, body)
        location = header(headers, "Location")[0]
        self.assertTrue(location.startswith(D.origin + "/login?return_to="), location)
        return_to = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["return_to"]
        self.assertEqual(return_to, [target + path])
        status, _, _ = app.request("GET", path, headers={"Accept": "application/json"})
        self.assertEqual(status, 401)

        # The login page, then a passkey sign-in that names where to go back to.
        status, _, body = gw.request("GET", location[len(D.origin):])
        self.assertEqual(status, 200)
        self.assertIn(b"acceptReturnTo", body)
        headers, reply = login(gw, email, key, return_to=return_to[0])
        self.assertEqual(reply["return_to"], target + path)
        app.cookie = header(headers, "Set-Cookie")[0].split(";")[0]

        # Back at the original URL, signed in, with a forged identity attached.
        status, _, body = app.request("GET", path, headers=browser)
        self.assertEqual(status, 200, body)
        self.assertEqual(body, b"app " + path.encode())
        seen = D.app.seen[first:]
        self.assertEqual([p for p, _ in seen], [path])
        got = dict(seen[0][1])
        self.assertEqual((got.get("remote-user"), got.get("remote-name"), got.get("remote-email"),
                          got.get("remote-groups")), (username, username, email, "player"))
        # A form post of the application passes the same check.
        status, _, body = app.request("POST", path, body=b"a=1", headers={
            "Content-Type": "application/x-www-form-urlencoded", **self.FORGED})
        self.assertEqual(status, 200, body)
        self.assertEqual(dict(D.app.seen[-1][1]).get("remote-user"), username)

        forged = [(p, h) for p, hs in D.app.seen[first:] for h in hs
                  if h[0].startswith("remote-") and h[1] in self.FORGED.values()]
        self.assertEqual(forged, [])

        # Revoking the session locks the application at once.
        psql("UPDATE sessions SET revoked = true WHERE id = :'id'", id=app.cookie[4:68])
        status, _, _ = app.request("GET", path, headers={"Accept": "application/json"})
        self.assertEqual(status, 401)
        self.assertEqual(len(D.app.seen), first + 2)

    def test_nginx_auth_request(self):
        self.journey(D.app_port)

    def test_caddy_forward_auth(self):
        if not CADDY:
            self.skipTest("caddy is not installed (scripts/setup installs it)")
        self.journey(D.caddy_port)

    def test_traefik_middleware_matches_the_gateway(self):
        # Debian has no Traefik package, so the shipped middleware is checked
        # by sending the gateway the sub-request Traefik builds from it: the
        # original request's headers plus its own X-Forwarded-*, to the
        # configured address; authResponseHeaders then replaces those headers
        # on the request that reaches the application.
        config = yaml.safe_load(TRAEFIK_MIDDLEWARE.read_text())
        forward = config["http"]["middlewares"]["tarnhold"]["forwardAuth"]
        self.assertFalse(forward["trustForwardHeader"])
        address = urllib.parse.urlsplit(forward["address"])
        self.assertEqual((address.scheme, address.hostname), ("http", "127.0.0.1"))
        gateway = D.gateways[0]
        target, path = f"https://localhost:{D.app_port}", "/wiki/page?x=1"

        def sub_request(cookie=None):
            headers = {"Host": f"localhost:{D.app_port}", "Accept": "text/html",
                       "X-Forwarded-Method": "GET", "X-Forwarded-Proto": "https",
                       "X-Forwarded-Host": f"localhost:{D.app_port}", "X-Forwarded-Uri": path,
                       "X-Forwarded-For": "203.0.113.9", **ProtectedApp.FORGED}
            if cookie:
                headers["Cookie"] = cookie
            conn = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=20)
            try:
                conn.request("GET", address.path, headers=headers)
                r = conn.getresponse()
                return r.status, r.getheaders(), r.read()
            finally:
                conn.close()

        status, headers, _ = sub_request()
        self.assertEqual(status, 302)
        location = header(headers, "Location")[0]
        self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["return_to"],
                         [target + path])

        gw = self.client()
        email, username, key = register(gw)
        headers, _ = login(gw, email, key)
        cookie = header(headers, "Set-Cookie")[0].split(";")[0]
        status, headers, body = sub_request(cookie)
        self.assertEqual((status, body), (200, b""))
        sent = {k.lower(): v for k, v in headers if k.lower().startswith("remote-")}
        self.assertEqual(sent, {"remote-user": username, "remote-name": username,
                                "remote-email": email, "remote-groups": "player"})
        # Every identity header the gateway sends replaces a client-sent one.
        self.assertEqual(sorted(h.lower() for h in forward["authResponseHeaders"]),
                         sorted(sent))
        self.assertEqual(sorted(h.lower() for h in ProtectedApp.FORGED), sorted(sent))

        # What reaches a CGI application when the client forged every
        # spelling of every identity header: Traefik keeps headers under Go's
        # canonical names; after a 2xx, forwardAuth deletes each
        # authResponseHeaders name and every header matching
        # authResponseHeadersRegex, then copies those of the gateway's reply.
        request = {"Accept": ["text/html"], "Cookie": [cookie], "X-Forwarded-For": ["192.0.2.1"],
                   "X-Forwarded-Proto": ["https"], "X-Forwarded-Host": ["app.example.org"]}
        for name in IDENTITY_HEADERS:
            for spelling in spellings(name):
                request.setdefault(go_canonical(spelling), []).append("forged")
        reply = {go_canonical(k): [v] for k, v in headers}
        for name in forward["authResponseHeaders"]:
            request.pop(go_canonical(name), None)
            if go_canonical(name) in reply:
                request[go_canonical(name)] = reply[go_canonical(name)]
        if forward.get("authResponseHeadersRegex"):
            pattern = re.compile(forward["authResponseHeadersRegex"])
            request = {k: v for k, v in request.items() if not pattern.search(k)}
            request.update({k: v for k, v in reply.items() if pattern.search(k)})
        env = {}
        for k, values in request.items():
            env.setdefault(cgi_name(k), []).extend(values)
        identity = {"user": username, "email": email, "groups": "player", "name": username}
        self.assertEqual({k: v for k, v in env.items() if "forged" in v}, {})
        for name, kind in IDENTITY_HEADERS.items():
            expected = [identity[kind]] if name.startswith("Remote-") else None
            self.assertEqual(env.get(cgi_name(name)), expected, name)
        # Nothing else is taken away.
        for name in ("Accept", "Cookie", "X-Forwarded-For", "X-Forwarded-Proto",
                     "X-Forwarded-Host"):
            self.assertIn(name, request)


class ForgedIdentity(DeployTest):
    """A signed-in person who sends someone else's identity, in every spelling
    of every identity header, through the shipped nginx and Caddy files to an
    application that reads headers as CGI variables (fcgiwrap, as PHP-FPM
    would)."""

    def check(self, port):
        gw = self.client()
        email, username, key = register(gw)
        headers, _ = login(gw, email, key)
        app = Client(D, port)
        self.addCleanup(app.close)
        app.cookie = header(headers, "Set-Cookie")[0].split(";")[0]
        identity = {"user": username, "email": email, "groups": "player", "name": username}
        expected = {cgi_name(h): [identity[kind]] for h, kind in IDENTITY_HEADERS.items()}
        # Where two spellings collide the application may see either one, in
        # no fixed order: every row is sent several times.
        for _ in range(4):
            for name in IDENTITY_HEADERS:
                forged = {s: f"forged-{i}" for i, s in enumerate(spellings(name))}
                status, _, body = app.request("GET", "/page", headers=forged)
                self.assertEqual(status, 200, body)
                env = json.loads(body)
                self.assertEqual({k: env.get(k) for k in expected}, expected, name)
                self.assertEqual({k: v for k, v in env.items() if any("forged" in x for x in v)},
                                 {}, name)

    def test_nginx_auth_request(self):
        self.check(D.cgi_nginx_port)

    def test_caddy_forward_auth_to_fastcgi(self):
        if not CADDY:
            self.skipTest("caddy is not installed (scripts/setup installs it)")
        self.check(D.cgi_caddy_port)


class GatewayUnavailable(DeployTest):
    """deploy/nginx/protected-app.conf whose gateway cannot answer."""

    def test_answers_503_with_retry_after(self):
        app = Client(D, D.unavailable_port)
        self.addCleanup(app.close)
        self.addCleanup(setattr, D.failing, "status", 503)
        reached = len(D.app.seen)
        # 500 and 503 from the gateway, or a connection closed without a reply.
        for status in (500, 503, None):
            with self.subTest(gateway=status):
                D.failing.status = status
                got, headers, body = app.request("GET", "/docs/page", headers={"Accept": "text/html"})
                self.assertEqual((got, header(headers, "Retry-After")), (503, ["5"]), body)
                self.assertIn(b"temporarily unavailable", body)
        self.assertEqual(len(D.app.seen), reached)

        # The application's own errors pass through unchanged.
        D.failing.status = 200
        got, _, body = app.request("GET", "/fail")
        self.assertEqual((got, body), (500, b"app failed"))


if __name__ == "__main__":
    unittest.main()
