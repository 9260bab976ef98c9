#!/usr/bin/env bash
# Installs the Debian packages the build needs; only the missing ones, so a second run is free.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev libargon2-dev librust-blake3-dev libssl-dev openssl
  libcurl4-openssl-dev libminiupnpc-dev libcli11-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  valgrind
)

if [[ "${1:-}" == "--fuzz" ]]; then
  # libFuzzer builds need a clang whose libstdc++ support reaches <expected>.
  packages=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
