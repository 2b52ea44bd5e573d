#!/usr/bin/env bash
# The demo's transfer rate beside `cp -a` of the same tree on the same disk.
#
#   bench/demo_rate.sh [SIZE] [TIDEWHEEL]     (as root; SIZE default 1G)
#
# Runs the demo once (scripts/demo/demo.sh: two servers on 127.0.0.1, its
# rate from the transfer's creation to the end of its wait), then generates
# the same tree (same seed) in a temporary directory beside the demo's and
# times `cp -a` of it. Both read a freshly written tree (warm page cache)
# and neither waits for the disk (no sync), so the figures compare like
# with like. Prints one figure a line: "name: value unit".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size="${1:-1G}"
tidewheel="${2:-$root/build/tidewheel}"
base="${TMPDIR:-/tmp}"

output="$("$root/scripts/demo/demo.sh" --size "$size" --tidewheel "$tidewheel" --workdir "$base")" || {
    echo "$output" >&2
    echo "demo_rate: the demo failed" >&2
    exit 1
}
demo_rate="$(awk '/^Mbit\/s:/ {print $2}' <<<"$output")"
demo_seconds="$(awk '/^seconds:/ {print $2}' <<<"$output")"
bytes="$(awk '/^bytes:/ {print $2}' <<<"$output")"

work="$(mktemp -d "$base/tidewheel-cp-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The tree again (same seed), and cp -a of it, timed.
python3 -B - "$root/scripts/demo" "$work" "$size" "$bytes" "$demo_seconds" "$demo_rate" <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import demotree
work, size = sys.argv[2], demotree.parse_size(sys.argv[3])
source = os.path.join(work, "source")
demotree.generate(source, size)
began = time.monotonic()
subprocess.run(["cp", "-a", source, os.path.join(work, "copy")], check=True)
seconds = time.monotonic() - began
size = int(sys.argv[4])
print("demo_tree_bytes: %d bytes" % size)
print("demo_seconds: %s s" % sys.argv[5])
print("demo_rate: %s Mbit/s" % sys.argv[6])
print("cp_a_seconds: %.2f s" % seconds)
print("cp_a_rate: %.1f Mbit/s" % (size * 8 / 1e6 / seconds))
PY
