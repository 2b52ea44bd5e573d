#!/usr/bin/env bash
# Installs the Debian packages TideWheel builds, tests and benchmarks with.
# Idempotent: asks apt only when something is missing.
#   scripts/install-deps.sh           what the build and the tests need (CI)
#   scripts/install-deps.sh --bench   also the baselines of the transfer
#                                     benchmarks (iperf3, an sshd for scp)
set -euo pipefail

bench=0
for arg in "$@"; do
  case "$arg" in
    --bench) bench=1 ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libcrypto++-dev libssl-dev openssl rapidjson-dev zlib1g-dev
  libminiupnpc-dev libnatpmp-dev libpam0g-dev libcurl4-openssl-dev libexpat1-dev
  libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets python3-cryptography iproute2 iputils-ping jq
  clang-14 libclang-rt-14-dev
)
# The benchmarks compare against them; nothing builds or tests with them.
if [ "$bench" -eq 1 ]; then
  PACKAGES+=(iperf3 openssh-server openssh-client)
fi

# The S3 tests run moto's server and use boto3 as their oracle. Neither is
# a Debian package: they must already be importable by python3; nothing is
# installed for them here.
if ! python3 -c 'import moto.server, boto3' >/dev/null 2>&1; then
  echo "warning: python3 cannot import moto and boto3; the S3 tests need them" >&2
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
