"""Real PostgreSQL, Redis and gateway processes for the fault suite, and a small
load driver that records every request.

Everything runs on loopback under a temporary directory; nothing is shared
with the servers of scripts/services, so a case may stop, freeze or restart
them freely.
"""
import http.client
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PGBIN = "/usr/lib/postgresql/15/bin"
ORIGIN = "http://localhost:8080"


def free_port(lo=None, hi=None):
    """A port nobody listens on; within [lo, hi] when given."""
    for _ in range(200):
        port = random.randint(lo, hi) if lo else 0
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free port")


def ephemeral_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        lo, hi = f.read().split()
    return int(lo), int(hi)


def wait_port(port, timeout=30):
    until = time.time() + timeout
    while time.time() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def children(pid):
    """Direct children of pid, from /proc."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Postgres:
    """A PostgreSQL 15 cluster of its own (as an unprivileged user under root)."""

    # Commits are acknowledged before they reach the disk: the suite checks
    # what the gateway acknowledged, not what survives a power cut.
    commit = "-c synchronous_commit=off"

    def __init__(self, base, name="pg", primary=None, commit=None):
        """A fresh cluster, or with primary a streaming standby of it
        (pg_basebackup); commit replaces the synchronous_commit option."""
        if commit is not None:
            self.commit = commit
        self.dir = os.path.join(base, name)
        self.sock = os.path.join(base, name + "sock")
        self.port = free_port()
        self.root = os.getuid() == 0
        os.makedirs(self.sock, exist_ok=True)
        if self.root:
            subprocess.run(["id", "tarnhold-dev"], check=True, capture_output=True)
            shutil.chown(base, "tarnhold-dev")
            shutil.chown(self.sock, "tarnhold-dev")
        self.dsn = f"postgres://postgres@127.0.0.1:{self.port}/tarnhold?sslmode=disable"
        if primary:
            self.commit = primary.commit
            self._run([f"{PGBIN}/pg_basebackup", "-h", "127.0.0.1", "-p", str(primary.port),
                       "-U", "postgres", "-D", self.dir, "-X", "stream", "-R", "-c", "fast",
                       "-d", f"application_name={name}"])
            self.start()
            return
        self._run([f"{PGBIN}/initdb", "-D", self.dir, "-U", "postgres", "--auth=trust", "-E",
                   "UTF8", "--no-locale"])
        self.start()
        self._run([f"{PGBIN}/createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U",
                   "postgres", "tarnhold"])

    def migrate(self, bin_path):
        """Applies the schema with the gateway's own migrate, as in production."""
        subprocess.run([bin_path, "migrate"], check=True, capture_output=True,
                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                            "TARNHOLD_POSTGRES_DSN": self.dsn})

    def _run(self, args, **kw):
        if self.root:
            args = ["runuser", "-u", "tarnhold-dev", "--"] + args
        return subprocess.run(args, check=True, capture_output=True, text=True, **kw)

    def start(self):
        opts = (f"-p {self.port} -k {self.sock} -c listen_addresses=127.0.0.1 -c fsync=off "
                f"{self.commit} -c full_page_writes=off -c max_connections=100")
        self._run([f"{PGBIN}/pg_ctl", "-D", self.dir, "-l", self.dir + ".log", "-w", "-t", "60",
                   "-o", opts, "start"])

    def stop(self, mode="fast"):
        self._run([f"{PGBIN}/pg_ctl", "-D", self.dir, "-m", mode, "-w", "stop"])

    def promote(self):
        self._run([f"{PGBIN}/pg_ctl", "-D", self.dir, "-w", "promote"])

    def kill(self):
        """SIGKILL to every process, frozen or not (a host that died)."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def pids(self):
        with open(os.path.join(self.dir, "postmaster.pid")) as f:
            pm = int(f.readline())
        return [pm] + children(pm)

    def freeze(self):
        for pid in self.pids():
            os.kill(pid, signal.SIGSTOP)

    def thaw(self):
        for pid in self.pids():
            os.kill(pid, signal.SIGCONT)

    def psql(self, sql):
        r = self._run([f"{PGBIN}/psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                       "-d", "tarnhold", "-v", "ON_ERROR_STOP=1", "-qtAX", "-f", "-"], input=sql)
        return r.stdout.strip()

    def close(self):
        try:
            self.thaw()
        except (OSError, ValueError):
            pass
        try:
            self.stop("immediate")
        except subprocess.CalledProcessError:
            pass


class Redis:
    def __init__(self, base, port=None):
        self.dir = base
        self.port = port or free_port()
        self.password = os.urandom(12).hex()
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--requirepass",
             self.password, "--save", "", "--appendonly", "no", "--dir", self.dir,
             "--loglevel", "warning"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, 10)

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            self.proc.wait()
            self.proc = None

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)

    def cli(self, *args):
        r = subprocess.run(["redis-cli", "-p", str(self.port), "--no-auth-warning", "-a",
                            self.password, *args], check=True, capture_output=True, text=True)
        return r.stdout.strip()

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"


class Gateway:
    def __init__(self, bin_path, pg, rd, nofile=None, **extra):
        self.port = free_port()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TZ": "UTC",
            "TARNHOLD_HTTP_ADDR": f"127.0.0.1:{self.port}",
            "TARNHOLD_POSTGRES_DSN": pg.dsn,
            "TARNHOLD_REDIS_ADDR": rd.addr,
            "TARNHOLD_REDIS_PASSWORD": rd.password,
            "TARNHOLD_SESSION_HMAC_KEY": "f" * 64,
            "TARNHOLD_ALLOWED_ORIGINS": ORIGIN,
            "TARNHOLD_ENV": "dev",
            "TARNHOLD_POSTGRES_TIMEOUT": "1s",
            "TARNHOLD_RATELIMIT_LOGIN_BEGIN": "0",
            "TARNHOLD_RATELIMIT_REGISTER_BEGIN": "0",
        }
        # Sanitizer and allocator-debugging settings reach the gateway.
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "MALLOC_CHECK_", "LD_PRELOAD"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update({k: str(v) for k, v in extra.items()})

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([bin_path], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=limits)
        wait_port(self.port, 20)

    def alive(self):
        return self.proc.poll() is None

    def logs(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)


class Record:
    __slots__ = ("op", "t0", "t1", "status", "error", "cleared", "sent", "session",
                 "retry_after")

    def __init__(self, op, t0):
        self.op, self.t0 = op, t0
        self.t1 = self.status = self.error = self.session = None
        self.cleared = self.sent = False
        self.retry_after = None


def request(conn, method, path, body=None, cookie=None):
    headers = {"Origin": ORIGIN}
    if body is not None:
        headers["Content-Type"] = "application/json"
    if cookie:
        headers["Cookie"] = cookie
    conn.request(method, path, body=body, headers=headers)
    res = conn.getresponse()
    data = res.read()
    return res, data


class Load:
    """Closed-loop clients, each on its own keep-alive connection, running ops
    in turn until stopped. Every request is recorded."""

    def __init__(self, port, ops, clients=8, pause=0.0):
        self.port, self.ops, self.pause = port, ops, pause
        self.records = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._client, args=(i,), daemon=True)
                        for i in range(clients)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=30)
        return self.records

    def _client(self, i):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        n = i
        while not self.stopping.is_set():
            op = self.ops[n % len(self.ops)]
            n += 1
            rec = Record(op.name, time.monotonic())
            try:
                conn.connect() if conn.sock is None else None
            except OSError as e:  # nothing was sent: refused or closed at accept
                rec.t1, rec.error = time.monotonic(), "connect: " + type(e).__name__
                self._keep(rec)
                conn.close()
                time.sleep(0.05)
                continue
            rec.sent = True
            try:
                res, data = request(conn, op.method, op.path, op.body(), op.cookie)
                rec.status = res.status
                rec.cleared = any(v.startswith("sid=;") for k, v in res.getheaders()
                                  if k.lower() == "set-cookie")
                if op.writes and res.status == 201:
                    rec.session = json.loads(data)["session_id"]
                if res.getheader("Connection", "").lower() == "close":
                    conn.close()
            except (OSError, http.client.HTTPException) as e:
                rec.error = type(e).__name__
                conn.close()
            rec.t1 = time.monotonic()
            self._keep(rec)
            if self.pause:
                time.sleep(self.pause)

    def _keep(self, rec):
        with self.lock:
            self.records.append(rec)


class Op:
    def __init__(self, name, method, path, body=None, cookie=None, writes=False):
        self.name, self.method, self.path = name, method, path
        self._body, self.cookie, self.writes = body, cookie, writes

    def body(self):
        return self._body() if callable(self._body) else self._body


class OpenLoad:
    """Open-loop load: new requests at a constant arrival rate, each on a
    connection of its own, whatever becomes of the earlier ones (as browsers
    behind a forward-auth proxy send them). Every request is recorded; a
    connection the gateway closes without a byte of reply is recorded as
    the error "closed without a byte"."""

    def __init__(self, port, ops, rate, timeout=15):
        self.port, self.ops, self.rate, self.timeout = port, ops, rate, timeout
        self.records = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=self.timeout + 30)
        return self.records

    def _run(self):
        import asyncio
        asyncio.run(self._main())

    async def _main(self):
        import asyncio
        tasks = set()
        start = time.monotonic()
        n = 0
        while not self.stopping.is_set():
            due = start + n / self.rate
            now = time.monotonic()
            if due > now:
                await asyncio.sleep(due - now)
            op = self.ops[n % len(self.ops)]
            n += 1
            t = asyncio.ensure_future(self._one(op))
            tasks.add(t)
            t.add_done_callback(tasks.discard)
        if tasks:
            await asyncio.wait(tasks, timeout=self.timeout + 5)

    async def _one(self, op):
        import asyncio
        rec = Record(op.name, time.monotonic())
        self.records.append(rec)
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.port), self.timeout)
        except (OSError, asyncio.TimeoutError) as e:
            rec.t1, rec.error = time.monotonic(), "connect: " + type(e).__name__
            return
        rec.sent = True
        try:
            body = op.body()
            head = [f"{op.method} {op.path} HTTP/1.1", "Host: 127.0.0.1", f"Origin: {ORIGIN}",
                    "Connection: close"]
            if op.cookie:
                head.append(f"Cookie: {op.cookie}")
            data = (body or "").encode()
            if body is not None:
                head += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
            writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + data)
            await writer.drain()
            raw = await asyncio.wait_for(reader.read(), self.timeout)
            if not raw:
                rec.error = "closed without a byte"
            else:
                head_text = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
                rec.status = int(head_text.split(" ", 2)[1])
                lines = head_text.lower().split("\r\n")
                rec.cleared = any(line.startswith("set-cookie: sid=;") for line in lines)
                if op.writes and rec.status == 201:
                    rec.session = json.loads(raw.split(b"\r\n\r\n", 1)[1])["session_id"]
                rec.retry_after = any(line.startswith("retry-after:") for line in lines)
        except (OSError, asyncio.TimeoutError, ValueError, IndexError) as e:
            rec.error = type(e).__name__
        finally:
            rec.t1 = time.monotonic()
            writer.close()
