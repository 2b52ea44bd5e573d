#!/usr/bin/env bash
# Prints one line per path under /etc: kind, size, modification time, path.
# The test run is checked against a listing taken before it: tests keep
# their accounts and PAM files in a private copy of /etc, never the machine's.
set -euo pipefail
find /etc -printf '%y %s %T@ %p\n' 2>/dev/null | sort -k4
