#!/usr/bin/env bash
# Runs the README's first session as a newcomer would: every command of its code blocks
# under "### A first session", as printed, in a temporary HOME.
#
#   scripts/getting-started.sh                 a fresh clone of this repository's HEAD (committed
#                                              files only), built by the README's own `make run`
#   scripts/getting-started.sh --build DIR     this checkout with its already built DIR (what
#                                              `make test` does): `make run` and `make install`
#                                              then stand for what those targets do after building,
#                                              run-devnet.sh and `cmake --install DIR`
#
# "make run" is the first terminal: it runs in the background as its own process group,
# and Ctrl+C is SIGINT to that group. The rest is the second terminal, one shell, so an
# `export` line holds for the lines after it. A line that the README says to repeat is
# repeated until it shows what the README says it will, for as long as the node keeps
# mining. The node gets its own network namespace when unshare allows one, so the default
# ports are free; otherwise they must be. QR_MINING_THREADS is 2 unless set, to leave the
# machine to the other tests. Exit status 77: skipped (the default ports are taken).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=""
if [[ "${1:-}" == "--build" ]]; then
  build=$(cd "${2:?--build needs a directory}" && pwd)
  shift 2
fi
(($# == 0)) || { echo "usage: $0 [--build DIR]" >&2; exit 2; }

# Once inside a namespace of its own with loopback up; without one, on the host's.
if [[ -z "${GETTING_STARTED_NETNS:-}" ]]; then
  if command -v unshare >/dev/null && command -v ip >/dev/null &&
      unshare --user --map-root-user --net true 2>/dev/null; then
    export GETTING_STARTED_NETNS=1
    exec unshare --user --map-root-user --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" ${build:+--build "$build"}
  fi
  export GETTING_STARTED_NETNS=0
fi

work=$(mktemp -d /tmp/getting-started.XXXXXX)
node_pid=""
cleanup() {
  if [[ -n "$node_pid" ]] && kill -0 "$node_pid" 2>/dev/null; then kill -KILL -- "-$node_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n$ %s\n' "$1"; }
fail() {
  echo "getting-started: $*" >&2
  if [[ -f "$work/node.log" ]]; then echo "--- last lines of the node's output:" >&2; tail -n 30 "$work/node.log" >&2; fi
  exit 1
}

# The code lines of the first-session section, in order.
mapfile -t lines < <(awk '
  /^### A first session/ { inside = 1; next }
  inside && /^#/ { exit }
  inside && /^    [^ ]/ { sub(/^    /, ""); print }
' "$repo/README.md")
((${#lines[@]} > 0)) || fail "README.md has no code lines under '### A first session'"
for wanted in "make run" "quintaros-wallet init" "--seed-file miner.seed sync" "send --to" "quintarosd status"; do
  printf '%s\n' "${lines[@]}" | grep -qF -- "$wanted" || fail "the first session no longer shows '$wanted'"
done

export HOME="$work/home"
mkdir -p "$HOME"
export QR_MINING_THREADS="${QR_MINING_THREADS:-2}"
if [[ -n "$build" ]]; then
  cd "$repo"
  # Only the two targets the session uses, standing for what they do once built.
  make() {
    case "${1:-}" in
      run) [[ $# -eq 1 ]] && exec "$repo/scripts/run-devnet.sh" "$build" ;;
      install) [[ $# -eq 2 && "$2" == PREFIX=* ]] && { cmake --install "$build" --prefix "${2#PREFIX=}" >/dev/null; return; } ;;
    esac
    echo "getting-started: 'make $*' is not part of the first session" >&2
    return 2
  }
else
  git clone --quiet "$repo" "$work/clone"
  cd "$work/clone"
fi

if [[ "$GETTING_STARTED_NETNS" == 0 ]]; then
  for port in 17883 17893; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "getting-started: skipped: 127.0.0.1:$port is taken and no network namespace is available" >&2
      exit 77
    fi
  done
fi

# The node's height from its own status line, or nothing while it does not answer.
node_height() {
  local reply
  reply=$( (exec 3<>/dev/tcp/127.0.0.1/17883 && echo '{"method":"status","id":1}' >&3 && timeout 10 head -n 1 <&3) 2>/dev/null) || return 0
  [[ "$reply" =~ \"tip_height\":([0-9]+) ]] && echo "${BASH_REMATCH[1]}"
}

# Runs the line until its output matches. Bounded by the chain, not the clock: it gives up
# when 50 blocks have been mined since it began (what it waits for takes one to a dozen),
# when no block has come for 120 s, or when the node has gone.
repeat_until() {
  local line=$1 pattern=$2 out="" height moved_at first="" last=""
  moved_at=$SECONDS
  while :; do
    out=$(eval "$line" 2>&1) || fail "'$line' failed: $out"
    if [[ "$out" =~ $pattern ]]; then printf '%s\n' "$out"; return; fi
    kill -0 "$node_pid" 2>/dev/null || fail "the node stopped while waiting for '$line'"
    height=$(node_height)
    if [[ -n "$height" && "$height" != "$last" ]]; then last=$height; moved_at=$SECONDS; fi
    first=${first:-$last}
    ((SECONDS - moved_at < 120)) || fail "no new block for 120 s while waiting for '$line'; it said: $out"
    [[ -z "$first" ]] || ((last - first <= 50)) || fail "50 blocks went by and '$line' still said: $out"
    sleep 0.5
  done
}

wait_for_rpc() {
  # Bounded by progress: the build (a fresh clone) and the start take what they take while
  # make runs; the node going away ends the wait.
  until [[ -n "$(node_height)" ]]; do
    kill -0 "$node_pid" 2>/dev/null || fail "'make run' ended before its node answered"
    sleep 0.5
  done
}

stop_node() {
  step "Ctrl+C"
  kill -INT -- "-$node_pid"
  local status=0
  wait "$node_pid" || status=$?
  node_pid=""
  # make reports its interrupted recipe with status 2; the node itself must stop cleanly.
  if [[ -n "$build" && $status -ne 0 ]]; then fail "the node stopped with status $status"; fi
  grep -q "node shutdown completed" "$work/node.log" || fail "the node did not report an ordered shutdown"
}

scanned=0
for line in "${lines[@]}"; do
  [[ "$line" != quintarosd\ status* || -z "$node_pid" ]] || stop_node
  step "$line"
  case "$line" in
    "make run")
      set -m
      eval "$line" >"$work/node.log" 2>&1 &
      node_pid=$!
      set +m
      wait_for_rpc
      echo "(running in the background; its output goes to node.log)"
      ;;
    export\ *)
      eval "$line"
      ;;
    quintarosd\ status*)
      out=$(eval "$line" 2>&1) || fail "'$line' failed: $out"
      printf '%s\n' "$out"
      [[ "$out" =~ tip_height\.+\ ([0-9]+) ]] || fail "'$line' shows no tip height"
      ((BASH_REMATCH[1] >= scanned)) || fail "the saved chain ends below the height the wallet saw"
      ;;
    *"--seed-file miner.seed sync")
      # The miner's coins can be spent 10 blocks after they were found.
      out=$(repeat_until "$line" 'scanned to height (1[2-9]|[2-9][0-9]|[0-9]{3,})')
      printf '%s\n' "$out"
      [[ "$out" =~ scanned\ to\ height\ ([0-9]+) ]] && scanned=${BASH_REMATCH[1]}
      ;;
    *"wallet sync")
      out=$(repeat_until "$line" 'balance\.+ 2\.00000000 TAVRO')
      printf '%s\n' "$out"
      [[ "$out" =~ scanned\ to\ height\ ([0-9]+) ]] && scanned=${BASH_REMATCH[1]}
      ;;
    *)
      out=$(eval "$line" 2>&1) || fail "'$line' failed: $out"
      printf '%s\n' "$out"
      if [[ "$line" == *'"method":"status"'* && "$out" != *'"network":"devnet"'* ]]; then
        fail "the status one-liner did not print the node's devnet status"
      fi
      ;;
  esac
done
[[ -z "$node_pid" ]] || stop_node
echo
echo "getting-started: the first session ran as printed"
