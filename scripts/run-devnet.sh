#!/usr/bin/env bash
# What `make run` does once the programs are built: a devnet node in the default devnet
# data directory, in the foreground, mining until Ctrl+C on QR_MINING_THREADS threads
# (default every core but one). Ctrl+C stops it and saves; the next run continues the
# same chain. Query it from another terminal (one JSON request per line, not HTTP):
#   (exec 3<>/dev/tcp/127.0.0.1/17883; echo '{"method":"status","id":1}' >&3; head -n 1 <&3)
set -euo pipefail
build=${1:-build}
daemon="$build/bin/quintarosd"
if [[ ! -x "$daemon" ]]; then
  echo "quintarosd was not built; run 'make build' and look for errors." >&2
  exit 1
fi
exec "$daemon" --network devnet run --mine
