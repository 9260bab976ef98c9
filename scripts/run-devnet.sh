#!/usr/bin/env bash
# What `make run` does until the node can run: show the daemon's version and banner.
set -euo pipefail
build=${1:-build}
daemon="$build/bin/quintarosd"
if [[ ! -x "$daemon" ]]; then
  echo "quintarosd was not built; run 'make build' and look for errors." >&2
  exit 1
fi
"$daemon" --version
"$daemon" banner
echo
echo "quintarosd cannot run a node yet: only banner and path work. Run 'make test' for the test suite."
