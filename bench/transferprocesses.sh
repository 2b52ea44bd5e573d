#!/usr/bin/env bash
# The transfer benchmark between real processes, in one command (as root):
#   bench/transferprocesses.sh [options of bench_transferprocesses_bench]
# Installs its baselines' packages when missing (iperf3, openssh-server),
# builds the benchmark and the test server program in ./build, runs it, and
# takes the emulated WAN down whatever happens. TW_WAN names the WAN script
# (default ../shared/bench/wan beside the checkout).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
wan="${TW_WAN:-$root/../shared/bench/wan}"
build="${TW_BUILD:-$root/build}"

"$root/scripts/install-deps.sh" --bench
[[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j 3 --target bench_transferprocesses_bench tw_test_programs >/dev/null
trap 'bash "$wan" down >/dev/null 2>&1 || true' EXIT
"$build/bench/bench_transferprocesses_bench" --wan "$wan" "$@"
