#!/usr/bin/env bash
# Runs every fuzz target in the build folder for the given seconds each, from the
# seed corpus in tests/fuzz/<target> when there is one. Fails on any crash.
set -euo pipefail
build=$1
secs=$2
shopt -s nullglob
found=0
for f in $(find "$build" -type f -name '*_fuzz' -perm -u+x | sort); do
  found=1
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=tests/fuzz/$name
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzz: $name for ${secs}s"
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1 || {
    tail -50 "$corpus.log"
    echo "fuzz: $name failed"
    exit 1
  }
  rm -rf "$corpus" "$corpus.log"
done
[ $found = 1 ] || echo "fuzz: no targets"
