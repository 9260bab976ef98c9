#!/usr/bin/env bash
# What `make run` does until the node can run: mine a few devnet blocks into the default
# devnet data directory, then print the chain report. Each run adds three blocks to the
# same chain; the miner seed is created on the first run and reused after.
set -euo pipefail
build=${1:-build}
daemon="$build/bin/quintarosd"
if [[ ! -x "$daemon" ]]; then
  echo "quintarosd was not built; run 'make build' and look for errors." >&2
  exit 1
fi
"$daemon" --version
echo
"$daemon" --network devnet mine --blocks 3
echo
"$daemon" --network devnet status
echo
echo "The node itself ('quintarosd run') is not available yet; 'make test' runs the test suite."
