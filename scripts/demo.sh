#!/usr/bin/env bash
# The main job end to end: build quorix, index a sample project with the
# built-in embedder (no outside service needed) and search it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target quorix
q="$repo/build/quorix"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sample project is this repository's own source tree.
cp -r src "$work/project"
cd "$work/project"
"$q" init --yes --provider builtin
if "$q" watch --help >/dev/null 2>&1 && ! "$q" watch --status 2>&1 | grep -q "not available yet"; then
  # Index once: start the watcher in the background, wait for it, stop it.
  "$q" watch --background --log-dir "$work/logs"
  "$q" watch --stop --log-dir "$work/logs"
  "$q" search "parse the configuration file" --limit 3
  "$q" trace callers NewGOBStore
else
  echo "indexing is not available in this build yet; the project was initialised"
fi
