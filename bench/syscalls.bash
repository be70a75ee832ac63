# System calls of a running process while a command runs, for the benchmarks
# that report system calls per request. Sourced, not run.
#
#   count_syscalls PID OUT CMD...
#
# Runs CMD while counting the system calls of every thread of PID and writes
# the count to OUT. perf (apt package linux-perf) counts through the
# raw_syscalls tracepoint at little cost; without it strace -c -f (apt package
# strace) counts the same calls but slows the process down several times, so
# rates measured alongside are then not comparable. Neither available: OUT
# gets "-" and CMD still runs. With SYSCALL_DETAIL=1 (and perf), `perf trace
# -s` also runs meanwhile and leaves a count per system call in OUT.detail;
# it slows the process down, so rates measured alongside are then lower.
# Returns CMD's status.
count_syscalls() {
  # Names unlike the caller's: CMD may be a function that reads them.
  local count_pid=$1 count_out=$2
  shift 2
  local count_tool="" counter count_status=0 detail=""
  if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
    count_tool=perf
    perf stat -x, -e raw_syscalls:sys_enter -p "$count_pid" -o "$count_out.raw" &
    counter=$!
  elif command -v strace >/dev/null; then
    count_tool=strace
    strace -f -c -qq -p "$count_pid" -o "$count_out.raw" &
    counter=$!
  fi
  if [ -n "${SYSCALL_DETAIL:-}" ] && [ "$count_tool" = perf ]; then
    # A breakdown by system call too, kept next to OUT; perf trace costs more
    # than the tracepoint count, so only on request.
    perf trace -s -p "$count_pid" -o "$count_out.detail" &
    detail=$!
  fi
  [ -n "$count_tool" ] && sleep 0.5  # attached before the first request
  "$@" || count_status=$?
  if [ -z "$count_tool" ]; then
    echo - >"$count_out"
    return $count_status
  fi
  kill -INT "$counter"
  wait "$counter" 2>/dev/null || true
  if [ -n "${detail:-}" ]; then
    kill -INT "$detail"
    wait "$detail" 2>/dev/null || true
  fi
  if [ "$count_tool" = perf ]; then
    # "<not counted>" (no call at all) reads as 0.
    awk -F, '$3 == "raw_syscalls:sys_enter" {all = $1 + 0} END {print all + 0}' "$count_out.raw" >"$count_out"
  else
    # Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
    awk '$NF == "total" {all = $4} END {print all + 0}' "$count_out.raw" >"$count_out"
  fi
  rm -f "$count_out.raw"
  return $count_status
}

# Database round trips of a running process while a command runs:
#
#   count_round_trips PID PGPORT OUT CMD...
#
# Traces the process's sendto and recvfrom calls with strace (every thread,
# one file each, merged by time) and counts, per connection to port PGPORT,
# each run of sends that follows a received reply: statements sent together
# (a pipelined batch) and answered together are one round trip. Tracing slows
# the process down several times, so this runs apart from any timed run.
# Without strace OUT gets "-". Returns CMD's status.
count_round_trips() {
  # Names unlike the caller's: CMD may be a function that reads them.
  local trace_pid=$1 trace_port=$2 trace_out=$3
  shift 3
  local trace_status=0
  if ! command -v strace >/dev/null; then
    "$@" || trace_status=$?
    echo - >"$trace_out"
    return $trace_status
  fi
  local trace_dir
  trace_dir=$(mktemp -d)
  strace -ff -ttt -yy -qq -e trace=sendto,recvfrom -p "$trace_pid" -o "$trace_dir/t" &
  local tracer=$!
  sleep 0.5
  "$@" || trace_status=$?
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  # Lines: "<time> sendto(8<TCP:[a:p->b:PGPORT]>, ...) = n". A send on a
  # connection whose last call was a successful receive starts a round trip.
  cat "$trace_dir"/t.* | sort -n -k1,1 |
    awk -v port="$trace_port" '
      index($0, "->127.0.0.1:" port "]>") == 0 && index($0, "->[::1]:" port "]>") == 0 { next }
      {
        match($2, /^[a-z]+\([0-9]+/)
        call = substr($2, 1, RLENGTH)
        fd = substr(call, index(call, "(") + 1)
        res = $NF
      }
      call ~ /^sendto/ { if (!(fd in sending) || !sending[fd]) trips++; sending[fd] = 1 }
      call ~ /^recvfrom/ && res + 0 > 0 { sending[fd] = 0 }
      END { print trips + 0 }' >"$trace_out"
  rm -rf "$trace_dir"
  return $trace_status
}
