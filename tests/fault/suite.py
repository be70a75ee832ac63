#!/usr/bin/env python3
"""Fault suite: the gateway under a database or Redis that stops, freezes or
restarts, under SIGTERM at load, and under idle and slow-body floods with a
small descriptor limit.

Each case runs a load driver against a real gateway process while the fault
happens, then checks what the clients saw (statuses, latency), that the
process survived, how long recovery took, and that every acknowledged write
(a session answered 201) is in the database. A table of the figures is
printed at the end. --long runs every fault longer and under more load.

    tests/fault/suite.py [--long] [--bin build/cmd/tarnhold/tarnhold] [case ...]
"""
import argparse
import http.client
import os
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ROOT, Gateway, Load, Op, OpenLoad, Postgres, Redis,  # noqa: E402
                     ephemeral_range, free_port, request, rss_kib)

# The deadline the gateways here run with (TARNHOLD_POSTGRES_TIMEOUT).
PG_TIMEOUT = 1.0
# Redis command timeout of the gateway (TARNHOLD_REDIS_TIMEOUT's default).
REDIS_TIMEOUT = 1.0


class Failed(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class Env:
    """Servers shared by the cases; a case may break them and must mend them."""

    def __init__(self, base, bin_path, long):
        self.base, self.bin, self.long = base, bin_path, long
        self.pg = Postgres(base)
        self.pg.migrate(bin_path)
        self.rd = Redis(base, port=free_port(*ephemeral_range()))
        self.user_id = int(self.pg.psql(
            "INSERT INTO users (email, username, username_ci, webauthn_handle, status) VALUES "
            "('fault@example.org', 'fault', 'fault', '\\x0102', 'active') RETURNING id"))
        self.pg.psql(
            "INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
            "attestation_format, sign_count, backup_eligible, backup_state) VALUES "
            f"('\\x0a0b0c', {self.user_id}, '\\x00', 'none', 'none', 0, false, false)")

    def seconds(self, short, long):
        return long if self.long else short

    def gateway(self, **kw):
        return Gateway(self.bin, self.pg, self.rd, **kw)

    def cookie(self, gw):
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
        res, _ = request(conn, "POST", "/debug/session", f'{{"user_id":{self.user_id}}}')
        check(res.status == 201, f"debug session: {res.status}")
        cookie = res.getheader("Set-Cookie").split(";", 1)[0]
        conn.close()
        return cookie

    def close(self):
        self.rd.stop()
        self.pg.close()


def session_ops(env, gw):
    cookie = env.cookie(gw)
    return [
        Op("whoami", "GET", "/whoami", cookie=cookie),
        Op("shell", "GET", "/", cookie=cookie),
        Op("verify", "GET", "/auth/verify", cookie=cookie),
        Op("account", "GET", "/api/account", cookie=cookie),
        Op("write", "POST", "/debug/session", body=f'{{"user_id":{env.user_id}}}', writes=True),
    ]


def summarise(name, records, fault_start, fault_end, allowed, max_latency, writes_lost, alive,
              probe=None, notes=""):
    """Checks the records of one case and returns its row of the table."""
    statuses = {}
    for r in records:
        key = r.status if r.status is not None else r.error
        statuses[key] = statuses.get(key, 0) + 1
    bad = {k: v for k, v in statuses.items() if k not in allowed}
    cleared = sum(1 for r in records if r.cleared)
    latency = max((r.t1 - r.t0 for r in records if r.sent), default=0.0)
    # Recovery: from the end of the fault to the first success of the probed
    # operation (the one that needs the broken server), or of any.
    ok = [r for r in records if r.status is not None and r.status < 500 and r.t0 >= fault_end
          and (probe is None or r.op == probe)]
    recovery = (min(r.t1 for r in ok) - fault_end) if ok else float("inf")
    row = {
        "case": name,
        "seen": ", ".join(f"{k}×{v}" for k, v in sorted(statuses.items(), key=str)),
        "max_latency": latency,
        "recovery": recovery,
        "writes_lost": writes_lost,
        "cleared": cleared,
        "alive": alive,
        "notes": notes,
    }
    check(alive, f"{name}: gateway died")
    check(not bad, f"{name}: unexpected outcomes {bad}")
    check(cleared == 0, f"{name}: {cleared} replies cleared the session cookie")
    check(latency <= max_latency, f"{name}: a request took {latency:.2f}s")
    check(writes_lost == 0, f"{name}: {writes_lost} acknowledged writes missing")
    check(recovery < 10, f"{name}: no success within 10 s of the end of the fault")
    return row


def lost_writes(env, records):
    ids = [r.session for r in records if r.session]
    if not ids:
        return 0
    values = ",".join(f"('{i}')" for i in ids)
    found = int(env.pg.psql(
        f"SELECT count(*) FROM (VALUES {values}) v(id) JOIN sessions s ON s.id = v.id"))
    return len(ids) - found


def scrape(gw):
    """The gateway's counters and gauges without labels, and summed over
    their labels, by name."""
    conn = http.client.HTTPConnection("127.0.0.1", gw.metrics_port, timeout=10)
    try:
        res, data = request(conn, "GET", "/metrics")
    finally:
        conn.close()
    out = {}
    for line in data.decode().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        name, value = line.rsplit(" ", 1)
        name = name.split("{", 1)[0]
        out[name] = out.get(name, 0.0) + float(value)
    return out


def run_fault(env, name, break_it, mend_it, duration, ops=None, allowed=(200, 201, 503),
              max_latency=PG_TIMEOUT + 2.0, clients=6, probe=None, counters=None):
    """counters(before, after): checks on the metrics, returning a note."""
    metrics_port = free_port()
    gw = env.current_gw = env.gateway(TARNHOLD_METRICS_ADDR=f"127.0.0.1:{metrics_port}")
    gw.metrics_port = metrics_port
    try:
        before = scrape(gw)
        load = Load(gw.port, ops(env, gw) if ops else session_ops(env, gw), clients=clients,
                    pause=0.01).start()
        time.sleep(1)
        t_start = time.monotonic()
        break_it()
        time.sleep(duration)
        mend_it()
        t_end = time.monotonic()
        time.sleep(env.seconds(4, 10))
        records = load.stop()
        row = summarise(name, records, t_start, t_end, set(allowed), max_latency,
                        lost_writes(env, records), gw.alive(), probe=probe)
        if counters:
            row["notes"] = counters(before, scrape(gw))
        return row
    finally:
        if not gw.alive():
            print(gw.logs()[-3000:], file=sys.stderr)
        gw.stop()


# ---- cases ----

def case_pg_frozen(env):
    return run_fault(env, "PostgreSQL frozen (SIGSTOP)", env.pg.freeze, env.pg.thaw,
                     env.seconds(5, 20))


def moved(before, after, name):
    return after.get(name, 0) - before.get(name, 0)


def case_pg_restart(env):
    def counters(before, after):
        failed = moved(before, after, "tarnhold_postgres_connect_failures_total")
        check(failed > 0, "a refused PostgreSQL moved no connect-failure counter")
        return f"connect failures counted: {failed:.0f}"
    return run_fault(env, "PostgreSQL stopped and restarted", lambda: env.pg.stop("fast"),
                     env.pg.start, env.seconds(4, 20), counters=counters)


def case_pg_terminated(env):
    def terminate():
        env.pg.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE datname = 'tarnhold' AND pid <> pg_backend_pid()")
    return run_fault(env, "all PostgreSQL connections terminated", terminate, terminate,
                     env.seconds(1, 5))


def redis_ops(env, gw):
    body = '{"email":"fault@example.org"}'
    return session_ops(env, gw) + [Op("login begin", "POST", "/auth/webauthn/login/begin", body)]


def case_redis_frozen(env):
    # Ceremony state lives in Redis: begins fail with 503 while it hangs;
    # after one command time-out the breaker answers at once, with one probe
    # at a time, so five begins in a row cost one time-out at most.
    five = {}

    def freeze():
        env.rd.freeze()
        conn = http.client.HTTPConnection("127.0.0.1", env.current_gw.port, timeout=10)
        t = time.monotonic()
        for _ in range(5):
            res, _ = request(conn, "POST", "/auth/webauthn/login/begin",
                             '{"email":"fault@example.org"}')
            five.setdefault("statuses", []).append(res.status)
        five["took"] = time.monotonic() - t
        conn.close()

    duration = env.seconds(6, 20)

    def counters(before, after):
        timeouts = moved(before, after, "tarnhold_redis_timeouts_total")
        refused = moved(before, after, "tarnhold_redis_breaker_refusals_total")
        # One time-out per back-off period (at least half a second), not one
        # per refused command.
        check(1 <= timeouts <= duration / 0.5 + 2, f"{timeouts:.0f} Redis time-outs counted")
        check(refused > timeouts, f"breaker refusals {refused:.0f}, time-outs {timeouts:.0f}")
        return f"time-outs counted {timeouts:.0f}, breaker refusals {refused:.0f}"

    row = run_fault(env, "Redis frozen (SIGSTOP)", freeze, env.rd.thaw, duration, ops=redis_ops,
                    allowed=(200, 201, 503), max_latency=REDIS_TIMEOUT + 1.5, probe="login begin",
                    counters=counters)
    check(set(five["statuses"]) == {503}, f"five begins: {five['statuses']}")
    check(five["took"] < REDIS_TIMEOUT + 0.5, f"five begins in a row took {five['took']:.2f}s")
    row["notes"] = f"five begins in a row: {five['took']:.2f}s; " + row["notes"]
    return row


def case_redis_restart(env):
    # Redis listens on a port inside the ephemeral range: the gateway's
    # reconnects must not end up connected to themselves and keep the port.
    def mend():
        env.rd.start()
    return run_fault(env, f"Redis stopped and restarted (port {env.rd.port}, ephemeral range)",
                     env.rd.stop, mend, env.seconds(4, 20), ops=redis_ops,
                     allowed=(200, 201, 503), max_latency=REDIS_TIMEOUT + 1.5,
                     probe="login begin")


def case_pg_stall_open_loop(env):
    """A constant arrival rate of new /auth/verify requests and sign-ins (new
    sessions) while PostgreSQL is frozen for 10 s: every request is answered
    (200/201, or 503 with Retry-After), none is closed without a byte, and
    the gateway answers 200 again within two seconds of the thaw while the
    load goes on."""
    rate = env.seconds(100, 400)
    gw = env.gateway()
    try:
        cookie = env.cookie(gw)
        ops = [Op("verify", "GET", "/auth/verify", cookie=cookie)] * 4 + [
            Op("sign-in", "POST", "/debug/session", body=f'{{"user_id":{env.user_id}}}',
               writes=True)]
        load = OpenLoad(gw.port, ops, rate).start()
        time.sleep(2)
        t_start = time.monotonic()
        env.pg.freeze()
        time.sleep(10)
        env.pg.thaw()
        t_end = time.monotonic()
        time.sleep(env.seconds(8, 30))
        records = load.stop()
        row = summarise(f"PostgreSQL frozen 10 s under {rate} new requests/s (open loop)",
                        records, t_start, t_end, {200, 201, 503}, PG_TIMEOUT + 2.0,
                        lost_writes(env, records), gw.alive(), probe="verify")
        bare = [r for r in records if r.status == 503 and not r.retry_after]
        check(not bare, f"{len(bare)} replies 503 without Retry-After")
        check(row["recovery"] < 2.0, f"first 200 {row['recovery']:.2f}s after the thaw")
        # Recovered for good: the load after the first seconds is served.
        late = [r for r in records if r.t0 >= t_end + 3]
        ok = sum(1 for r in late if r.status in (200, 201))
        check(late and ok >= 0.95 * len(late), f"after the thaw only {ok} of {len(late)} served")
        row["notes"] = f"{len(records)} requests; after thaw + 3 s {ok}/{len(late)} served"
        return row
    finally:
        if not gw.alive():
            print(gw.logs()[-3000:], file=sys.stderr)
        gw.stop()


def status_of(gw, method, path, body=None, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
    try:
        res, _ = request(conn, method, path, body, cookie)
        return res.status
    finally:
        conn.close()


def wait_status(gw, path, want, within):
    """Seconds until path answers want, or None."""
    t = time.monotonic()
    while time.monotonic() - t < within:
        if status_of(gw, "GET", path) == want:
            return time.monotonic() - t
        time.sleep(0.2)
    return None


def case_pg_read_only(env):
    """PostgreSQL set read-only (what a standby or a guard does): writes
    answer 503 with Retry-After instead of 500, /readyz says not ready, and
    both recover once the server takes writes again."""
    def read_only(on):
        env.pg.psql(f"ALTER SYSTEM SET default_transaction_read_only = {'on' if on else 'off'}; "
                    "SELECT pg_reload_conf();")
    gw = env.current_gw = env.gateway()
    try:
        ops = session_ops(env, gw)
        load = Load(gw.port, ops, clients=4, pause=0.01).start()
        time.sleep(1)
        t_start = time.monotonic()
        read_only(True)
        time.sleep(1.5)  # the reload reaches every backend; /readyz's answer ages out
        ready_while = status_of(gw, "GET", "/readyz")
        write_while = status_of(gw, "POST", "/debug/session", f'{{"user_id":{env.user_id}}}')
        time.sleep(env.seconds(2, 10))
        read_only(False)
        t_end = time.monotonic()
        ready_after = wait_status(gw, "/readyz", 200, 10)
        time.sleep(2)
        records = load.stop()
        row = summarise("PostgreSQL read-only (default_transaction_read_only)", records, t_start,
                        t_end, {200, 201, 503}, PG_TIMEOUT + 2.0, lost_writes(env, records),
                        gw.alive(), probe="write")
        check(ready_while == 503, f"/readyz answered {ready_while} while read-only")
        check(write_while == 503, f"a write answered {write_while} while read-only")
        check(ready_after is not None, "/readyz not ready again within 10 s")
        row["notes"] = f"/readyz 503 while read-only, 200 again {ready_after:.1f}s after"
        return row
    finally:
        read_only(False)
        gw.stop()


def case_start_without_deps(env):
    """The gateway starts with Redis stopped and PostgreSQL frozen: it
    listens and serves what needs neither, says not ready, and becomes ready
    once both are back, without a restart."""
    env.rd.stop()
    env.pg.freeze()
    gw = None
    try:
        t = time.monotonic()
        gw = env.gateway()
        started = time.monotonic() - t
        seen = {p: status_of(gw, "GET", p) for p in ("/healthz", "/login", "/readyz")}
        check(seen == {"/healthz": 200, "/login": 200, "/readyz": 503}, f"while down: {seen}")
        env.pg.thaw()
        # Sessions need PostgreSQL only.
        pg_back = None
        t = time.monotonic()
        while time.monotonic() - t < 10:
            try:
                cookie = env.cookie(gw)
                if status_of(gw, "GET", "/whoami", cookie=cookie) == 200:
                    pg_back = time.monotonic() - t
                    break
            except (Failed, OSError, http.client.HTTPException):
                pass
            time.sleep(0.2)
        check(pg_back is not None, "sessions not served within 10 s of PostgreSQL's return")
        check(status_of(gw, "GET", "/readyz") == 503, "ready while Redis is down")
        env.rd.start()
        ready = wait_status(gw, "/readyz", 200, 10)
        check(ready is not None, "not ready within 10 s of Redis's return")
        check(gw.alive(), "gateway died")
        return {
            "case": "start with Redis stopped and PostgreSQL frozen",
            "seen": ", ".join(f"{p} {s}" for p, s in seen.items()) + " while down",
            "max_latency": started,
            "recovery": ready,
            "writes_lost": 0,
            "cleared": 0,
            "alive": True,
            "notes": f"listening after {started:.1f}s; sessions {pg_back:.1f}s after the thaw; "
                     f"ready {ready:.1f}s after Redis started",
        }
    finally:
        env.pg.thaw()
        if env.rd.proc is None:
            env.rd.start()
        if gw:
            gw.stop()


def case_redis_demoted(env):
    """The gateway's Redis demoted to a replica of another (what a failover
    tool does to the old master): writes answer READONLY, so ceremony begins
    answer 503 and /readyz says not ready (ROLE); once it is a master again
    begins succeed within seconds."""
    other = Redis(env.base)
    other.cli("CONFIG", "SET", "requirepass", env.rd.password)
    other.password = env.rd.password
    env.rd.cli("CONFIG", "SET", "masterauth", env.rd.password)
    ready = {}

    def demote():
        env.rd.cli("REPLICAOF", "127.0.0.1", str(other.port))
        time.sleep(1.5)  # /readyz's answer ages out
        ready["while"] = status_of(env.current_gw, "GET", "/readyz")

    def promote():
        env.rd.cli("REPLICAOF", "NO", "ONE")

    try:
        row = run_fault(env, "Redis demoted to a replica (REPLICAOF), then master again", demote,
                        promote, env.seconds(3, 15), ops=redis_ops, allowed=(200, 201, 503),
                        max_latency=REDIS_TIMEOUT + 1.5, probe="login begin")
    finally:
        promote()
        other.stop()
    check(ready["while"] == 503, f"/readyz answered {ready['while']} on a replica")
    row["notes"] = "/readyz 503 while a replica"
    return row


def seed(pg, bin_path):
    """Schema and the suite's account on a fresh cluster; the account's id."""
    pg.migrate(bin_path)
    return int(pg.psql(
        "INSERT INTO users (email, username, username_ci, webauthn_handle, status) VALUES "
        "('fault@example.org', 'fault', 'fault', '\\x0102', 'active') RETURNING id"))


def case_pg_failover(env):
    """A primary with a synchronous streaming standby, both in the gateway's
    connection string (target_session_attrs=read-write, connect_timeout=2).
    The primary freezes (a dead host: connections accepted, nothing
    answered) and the standby is promoted under load: sign-ins succeed again
    within the connect time-out plus a margin, and every acknowledged one is
    on the new primary."""
    base = os.path.join(env.base, "failover")
    os.makedirs(base)
    os.chmod(base, 0o755)
    primary = Postgres(base, "primary", commit="-c synchronous_commit=on")
    standby = None
    gw = None
    try:
        user_id = seed(primary, env.bin)
        standby = Postgres(base, "standby", primary=primary)
        primary.psql("ALTER SYSTEM SET synchronous_standby_names = '*'; SELECT pg_reload_conf();")
        dsn = (f"postgres://postgres@127.0.0.1:{primary.port},127.0.0.1:{standby.port}/tarnhold"
               "?sslmode=disable&target_session_attrs=read-write&connect_timeout=2")
        gw = Gateway(env.bin, primary, env.rd, TARNHOLD_POSTGRES_DSN=dsn)
        cookie = None
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
        res, _ = request(conn, "POST", "/debug/session", f'{{"user_id":{user_id}}}')
        check(res.status == 201, f"debug session: {res.status}")
        cookie = res.getheader("Set-Cookie").split(";", 1)[0]
        conn.close()
        ops = [Op("whoami", "GET", "/whoami", cookie=cookie),
               Op("verify", "GET", "/auth/verify", cookie=cookie),
               Op("sign-in", "POST", "/debug/session", body=f'{{"user_id":{user_id}}}',
                  writes=True)]
        load = Load(gw.port, ops, clients=6, pause=0.01).start()
        time.sleep(2)
        t_start = time.monotonic()
        primary.freeze()
        standby.promote()
        t_end = time.monotonic()
        time.sleep(env.seconds(8, 20))
        records = load.stop()
        primary.kill()  # never to come back as a second primary
        ids = [r.session for r in records if r.session]
        values = ",".join(f"('{i}')" for i in ids)
        found = int(standby.psql(
            f"SELECT count(*) FROM (VALUES {values}) v(id) JOIN sessions s ON s.id = v.id"))
        row = summarise("PostgreSQL primary frozen, standby promoted (two-host DSN)", records,
                        t_start, t_end, {200, 201, 503}, PG_TIMEOUT + 2.0, len(ids) - found,
                        gw.alive(), probe="sign-in")
        # The connect time-out (2 s) plus the deadline of the requests in
        # flight on the old primary's connections, plus a margin.
        check(row["recovery"] < 2 + PG_TIMEOUT + 2,
              f"sign-ins succeeded again only {row['recovery']:.1f}s after the promotion")
        row["notes"] = f"{len(ids)} acknowledged sign-ins, all on the new primary"
        return row
    finally:
        if gw:
            gw.stop()
        primary.close()
        if standby:
            standby.close()


def case_sigterm(env):
    """SIGTERM while clients keep every connection busy: every request sent
    gets a reply (the last ones with Connection: close)."""
    gw = env.gateway()
    ops = session_ops(env, gw)
    load = Load(gw.port, ops, clients=env.seconds(16, 64)).start()
    time.sleep(env.seconds(2, 10))
    t = time.monotonic()
    gw.proc.send_signal(signal.SIGTERM)
    code = gw.proc.wait(timeout=20)
    took = time.monotonic() - t
    time.sleep(0.5)
    records = load.stop()
    lost = [r for r in records if r.sent and r.status is None]
    statuses = {}
    for r in records:
        statuses[r.status if r.status is not None else r.error] = statuses.get(
            r.status if r.status is not None else r.error, 0) + 1
    served = sum(1 for r in records if r.status is not None)
    rate = served / max(1e-9, (max(r.t1 for r in records) - min(r.t0 for r in records)))
    row = {
        "case": f"SIGTERM under load ({rate:.0f} req/s)",
        "seen": ", ".join(f"{k}×{v}" for k, v in sorted(statuses.items(), key=str)),
        "max_latency": max(r.t1 - r.t0 for r in records if r.status is not None),
        "recovery": took,
        "writes_lost": lost_writes(env, records),
        "cleared": 0,
        "alive": code == 0,
        "notes": f"requests lost: {len(lost)}; exit status {code}",
    }
    check(code == 0, f"exit status {code}")
    check(not lost, f"{len(lost)} requests sent and never answered")
    check(row["writes_lost"] == 0, "acknowledged writes missing")
    return row


def case_floods(env):
    """Idle and slow-body floods against a gateway limited to 256 descriptors."""
    cap = 200
    gw = env.gateway(nofile=256, TARNHOLD_HTTP_MAX_CONNS=cap, TARNHOLD_HTTP_IDLE_TIMEOUT="2s")
    socks = []
    try:
        # Idle flood: more keep-alive connections than the cap, each after one request.
        refused = 0
        for _ in range(300):
            try:
                s = socket.create_connection(("127.0.0.1", gw.port), timeout=2)
                socks.append(s)
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
            except OSError:
                refused += 1  # closed at once beyond the cap
        time.sleep(0.5)
        t_end = time.monotonic()
        # The cap keeps descriptors for the database, Redis and new clients;
        # once the idle ones time out, new clients are served.
        recovered = None
        while time.monotonic() - t_end < 10:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=2)
                res, _ = request(conn, "GET", "/healthz")
                conn.close()
                if res.status == 200:
                    recovered = time.monotonic() - t_end
                    break
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.1)
        for s in socks:
            s.close()
        socks.clear()
        # The longest-idle connections make room: a newcomer is served at once.
        check(recovered is not None and recovered < 1.0,
              f"idle flood: a new client served only after {recovered}s")
        check(gw.alive(), "idle flood: gateway died")

        # Slow-body flood: bodies announced as 1 MiB, stalled after 64 KiB.
        base_rss = rss_kib(gw.proc.pid)
        chunk = b"x" * 65536
        for _ in range(150):
            s = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
            s.sendall(b"POST /auth/totp/login HTTP/1.1\r\nHost: t\r\nOrigin: " +
                      b"http://localhost:8080\r\nContent-Length: 1048576\r\n\r\n" + chunk)
            socks.append(s)
        time.sleep(1)
        peak_rss = rss_kib(gw.proc.pid)
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=5)
        res, _ = request(conn, "GET", "/healthz")
        conn.close()
        check(res.status == 200, "slow-body flood: a new client was not served")
        # All stalled bodies are dropped by the whole-body deadline (30 s).
        t = time.monotonic()
        closed = 0
        for s in socks:
            s.settimeout(max(0.1, 35 - (time.monotonic() - t)))
            try:
                while s.recv(4096):
                    pass
                closed += 1
            except socket.timeout:
                pass
            except OSError:
                closed += 1
        dropped_after = time.monotonic() - t + 1
        check(closed == len(socks), "slow-body flood: connections left open")
        check(dropped_after < 34, f"slow-body flood: dropped after {dropped_after:.0f}s")
        warned = '"msg":"accept failed"' in gw.logs()
        return {
            "case": "idle flood (300 > cap 200) and slow-body flood (150), 256 descriptors",
            "seen": f"new client served {recovered:.2f}s after the idle flood; during the "
                    f"slow-body flood at once",
            "max_latency": 0.0,
            "recovery": dropped_after,
            "writes_lost": 0,
            "cleared": 0,
            "alive": gw.alive(),
            "notes": f"RSS {base_rss // 1024}→{peak_rss // 1024} MB with 150 stalled bodies; "
                     f"accept WARN logged: {warned}",
        }
    finally:
        for s in socks:
            s.close()
        gw.stop()


CASES = {
    "pg_frozen": case_pg_frozen,
    "pg_restart": case_pg_restart,
    "pg_terminated": case_pg_terminated,
    "pg_stall_open_loop": case_pg_stall_open_loop,
    "pg_read_only": case_pg_read_only,
    "pg_failover": case_pg_failover,
    "start_without_deps": case_start_without_deps,
    "redis_frozen": case_redis_frozen,
    "redis_restart": case_redis_restart,
    "redis_demoted": case_redis_demoted,
    "sigterm": case_sigterm,
    "floods": case_floods,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--bin", default=os.environ.get(
        "TARNHOLD_BIN", os.path.join(ROOT, "build", "cmd", "tarnhold", "tarnhold")))
    ap.add_argument("cases", nargs="*", default=list(CASES))
    args = ap.parse_args()

    base = tempfile.mkdtemp(prefix="th-fault-")
    os.chmod(base, 0o755)
    env = Env(base, args.bin, args.long)
    rows, failures = [], []
    try:
        for name in args.cases:
            t = time.monotonic()
            try:
                rows.append(CASES[name](env))
                print(f"ok   {name} ({time.monotonic() - t:.0f}s)", flush=True)
            except Exception as e:  # noqa: BLE001 - every case reports
                failures.append(f"{name}: {e}")
                print(f"FAIL {name}: {e}", flush=True)
    finally:
        env.close()
    print()
    print("| fault | what clients saw | max latency | recovery | writes lost | notes |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['case']} | {r['seen']} | {r['max_latency']:.2f}s | {r['recovery']:.2f}s | "
              f"{r['writes_lost']} | {r['notes']} |")
    if failures:
        print("\nfailed:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
