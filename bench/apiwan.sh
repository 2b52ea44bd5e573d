#!/usr/bin/env bash
# What a user measures on the emulated WAN, in one command (as root):
#   bench/apiwan.sh [options of bench_apiwan_bench]
# Builds tidewheel and the benchmark in ./build, runs it, and takes the
# emulated WAN down whatever happens. TW_WAN names the WAN script (default
# ../shared/bench/wan beside the checkout).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
wan="${TW_WAN:-$root/../shared/bench/wan}"
build="${TW_BUILD:-$root/build}"

[[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j 3 --target bench_apiwan_bench tidewheel >/dev/null
trap 'bash "$wan" down >/dev/null 2>&1 || true' EXIT
"$build/bench/bench_apiwan_bench" --wan "$wan" "$@"
