#!/usr/bin/env bash
# What `make run` does: a mining devnet node in the default devnet data directory, in the
# foreground. Ctrl+C stops it and saves; the next run continues the same chain. Query it
# from another terminal:
#   echo '{"method":"status","id":1}' | nc 127.0.0.1 17883
set -euo pipefail
build=${1:-build}
daemon="$build/bin/quintarosd"
if [[ ! -x "$daemon" ]]; then
  echo "quintarosd was not built; run 'make build' and look for errors." >&2
  exit 1
fi
exec "$daemon" --network devnet run --mine
