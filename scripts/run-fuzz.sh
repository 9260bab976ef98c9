#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, starting from its seeds in
# fuzz/corpus/<target>/, and fails when any target crashes, leaks, times out or is
# missing. New inputs go to a temporary directory, never into the seeds; a crashing
# input is kept under <build>/fuzz-artifacts/.
#   scripts/run-fuzz.sh [build-dir] [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-fuzz}"
seconds="${2:-15}"

shopt -s nullglob
sources=(fuzz/*_fuzz.cpp)
if ((${#sources[@]} == 0)); then
  echo "no fuzz targets in fuzz/" >&2
  exit 1
fi
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  bin="$build/fuzz/$name"
  if [[ ! -x "$bin" ]]; then
    echo "== $name: not built ($bin)" >&2
    failed+=("$name")
    continue
  fi
  corpus=("$work/$name")
  mkdir -p "$work/$name"
  if [[ -d "fuzz/corpus/$name" ]]; then
    corpus+=("fuzz/corpus/$name")
  else
    echo "== $name: no seeds, starting from nothing"
  fi
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -artifact_prefix="$artifacts/$name-" "${corpus[@]}" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log" >&2
    failed+=("$name")
  else
    grep -E "^Done|stat::number_of_executed_units" "$work/$name.log" | tail -n 1 || true
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#sources[@]} fuzz targets ran ${seconds}s without a failure"
