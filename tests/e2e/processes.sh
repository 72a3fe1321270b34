# Shared by the end-to-end tests and benchmarks: a work folder, cleanup of every process
# started, failure reports and bounded waits. Sourced, not run.
#
# After sourcing: WORK is a fresh folder, removed at exit; every process id added to PIDS is
# ended at exit (TERM, then KILL after 3 s).

WORK=$(mktemp -d /tmp/vork3-e2e.XXXXXX)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# fail MESSAGE: says what failed and the end of every output, error, subscriber and log file
# in WORK, then exits 1.
fail() {
  echo "FAILED: $*" >&2
  local f
  for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/*.sub "$WORK"/*.log; do
    if [ -s "$f" ]; then
      echo "--- $f" >&2
      # A sanitizer's report is whole or useless: its first lines say what raced or broke.
      if grep -q "Sanitizer" "$f"; then cat "$f" >&2; else tail -n 30 "$f" >&2; fi
    fi
  done
  exit 1
}

# wait_until SECONDS DESCRIPTION COMMAND...: polls every 0.1 s.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

# wait_exit PID SECONDS: waits for the process to end; its exit code goes to EXIT_CODE.
wait_exit() {
  local pid=$1 seconds=$2
  local tries=$((seconds * 10))
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "process $pid did not end within ${seconds}s"
    sleep 0.1
  done
  EXIT_CODE=0
  wait "$pid" || EXIT_CODE=$?
}
