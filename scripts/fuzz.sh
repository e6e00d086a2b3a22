#!/usr/bin/env bash
# fuzz.sh <build dir> <seconds>: runs each fuzz target for a bounded time from its seed corpus;
# any crash, leak or sanitizer report fails the run.
set -euo pipefail
build=$1; secs=$2
root="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob
status=0
for f in "$build"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    seeds="$root/tests/fuzz/corpus/$name"
    work=$(mktemp -d)
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
    echo "fuzz: $name for ${secs}s"
    if ! "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" >"$work/log" 2>&1; then
        echo "fuzz: $name FAILED"; tail -n 60 "$work/log"; status=1
    else
        grep -E '^Done|#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
    fi
    rm -rf "$work"
done
exit $status
