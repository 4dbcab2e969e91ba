#!/usr/bin/env bash
# Starts or stops the PGlite server (PostgreSQL with pgvector, served over
# the wire protocol) that the PostgreSQL tests of one ctest run share.
#
#   server.sh start <state dir>   writes <state dir>/port once it listens
#   server.sh stop <state dir>
#
# Without node the start succeeds and writes no port: the tests then skip.
# Without the npm package (tests/setup-tools.sh installs it) it fails, and so
# do the tests that need it. A watchdog stops the server when the ctest run
# that started it ends without running the stop step.
set -euo pipefail
cmd=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)

# Only a process that still runs this directory's server is signalled: a
# stale pid file may name an unrelated process by now.
ours() {
  tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -qF "$here/node_modules/"
}

stop() {
  if [ -f "$dir/pid" ] && ours "$(cat "$dir/pid")"; then
    pid=$(cat "$dir/pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid" "$dir/port"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    rm -f "$dir/pid" "$dir/port"
    if ! command -v node >/dev/null 2>&1; then
      echo "node not found: the PostgreSQL tests will be skipped"
      exit 0
    fi
    server="$here/node_modules/@electric-sql/pglite-socket/dist/scripts/server.js"
    if [ ! -f "$server" ] || [ ! -f "$here/node_modules/@electric-sql/pglite-pgvector/package.json" ]; then
      echo "PGlite is not installed; run tests/setup-tools.sh" >&2
      exit 1
    fi
    # A session of its own, and no inherited pipes, so ctest neither waits
    # for the server nor kills it with this step.
    setsid node "$server" --db=memory:// --host=127.0.0.1 --port=0 --max-connections=10 \
      -e @electric-sql/pglite-pgvector:vector </dev/null >"$dir/log" 2>&1 &
    pid=$!
    echo "$pid" > "$dir/pid"
    runner=$PPID
    setsid bash -c "while kill -0 $runner 2>/dev/null && kill -0 $pid 2>/dev/null; do sleep 2; done
                    kill -0 $pid 2>/dev/null && echo 'server.sh: the test run ($runner) ended; stopping' >> '$dir/log'
                    kill -TERM $pid 2>/dev/null" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 1200); do
      port=$(sed -n 's/^PGLiteSocketServer listening on {"port":\([0-9]*\).*/\1/p' "$dir/log")
      if [ -n "$port" ]; then
        echo "$port" > "$dir/port.tmp"
        mv "$dir/port.tmp" "$dir/port"
        echo "PGlite listening on 127.0.0.1:$port (pid $pid)"
        exit 0
      fi
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "PGlite ended before it listened:" >&2
        cat "$dir/log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "PGlite did not listen within 120 s:" >&2
    cat "$dir/log" >&2
    stop
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: server.sh start|stop <state dir>" >&2
    exit 2
    ;;
esac
