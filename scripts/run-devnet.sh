#!/usr/bin/env bash
# What `make run` does until the node can run: show what has been built.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
programs=("$build"/bin/*)
if ((${#programs[@]} == 0)); then
  echo "quintaros 2.0.1: the libraries are built; no program exists yet."
  echo "Run 'make test' to run the test suite."
  exit 0
fi
for p in "${programs[@]}"; do "$p" --version; done
