#!/usr/bin/env bash
# The main job in one command: two TideWheel servers on 127.0.0.1, one
# sends a generated tree to the other over its JSON API, and the trees are
# compared. See README.md ("make demo").
#
#   scripts/demo/demo.sh [--size 1G|64M|8M|...] [--keep] [--tidewheel PATH] [--workdir DIR]
#
# Needs root: the demo account lives in a private copy of /etc inside a
# private mount namespace, so nothing on the machine changes. Everything it
# makes goes into one temporary directory, removed at the end (kept with
# --keep or DEMO_KEEP=1).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "$(id -u)" != 0 ]; then
    echo "demo.sh: needs root (a private mount namespace and a demo account in a private /etc)" >&2
    exit 1
fi
for tool in unshare python3 openssl mount; do
    command -v "$tool" >/dev/null || { echo "demo.sh: $tool is missing" >&2; exit 1; }
done

args=("$@")
if [ "${DEMO_KEEP:-0}" = 1 ]; then args+=(--keep); fi

# A fresh random password for the demo account, handed over in the
# environment only.
TW_DEMO_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
export TW_DEMO_PASSWORD
TW_DEMO_OUTER_NAMESPACE="$(readlink /proc/self/ns/mnt)"
export TW_DEMO_OUTER_NAMESPACE
exec unshare --mount --propagation private python3 -B "$here/demo.py" "${args[@]}"
