#!/usr/bin/env bash
# Runs every benchmark program of the build folder.
set -euo pipefail
build=$1
for b in $(find "$build/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort); do
  echo "== $(basename "$b")"
  "$b"
done
