#!/usr/bin/env bash
# fuzz.sh <build dir> [<seconds> | runs=<n>] [<target>...]
# Runs each fuzz target (or the named ones) for a bounded time, or for n inputs each
# (runs=1000000 is a long run), starting from its seed corpus and from what earlier runs found:
# each target's corpus is kept in <build dir>/fuzz-corpus/<target> between runs. Any crash, leak
# or sanitizer report fails the run; the input that caused it stays in that directory's artifacts/.
set -euo pipefail
build=${1:?usage: fuzz.sh <build dir> [<seconds> | runs=<n>] [<target>...]}
limit=${2:-20}
shift $(( $# >= 2 ? 2 : $# ))
root="$(cd "$(dirname "$0")/.." && pwd)"
case "$limit" in
    runs=*) bound=(-runs="${limit#runs=}"); what="${limit#runs=} inputs" ;;
    *[!0-9]*|'') echo "fuzz.sh: the duration is whole seconds or runs=<n>, not '$limit'" >&2; exit 2 ;;
    *) bound=(-max_total_time="$limit"); what="${limit}s" ;;
esac
shopt -s nullglob
targets=()
if [ $# -gt 0 ]; then
    for t in "$@"; do targets+=("$build/fuzz/$t"); done
else
    targets=("$build"/fuzz/fuzz_*)
fi
status=0
ran=0
for f in "${targets[@]}"; do
    [ -x "$f" ] || { echo "fuzz: no target $f" >&2; status=1; continue; }
    name=$(basename "$f")
    seeds="$root/tests/fuzz/corpus/$name"
    corpus="$build/fuzz-corpus/$name"
    mkdir -p "$corpus/artifacts"
    echo "fuzz: $name for $what (corpus $corpus)"
    # New inputs go to the kept corpus; the seeds are read as a second corpus directory.
    dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    if ! "$f" "${bound[@]}" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$corpus/artifacts/" \
        "${dirs[@]}" >"$corpus/log" 2>&1; then
        echo "fuzz: $name FAILED"; tail -n 60 "$corpus/log"; status=1
    else
        grep -E '^Done|#[0-9]+.*DONE' "$corpus/log" | tail -n 1 || true
    fi
    ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
    echo "fuzz: no fuzz target in $build/fuzz" >&2
    exit 1
fi
exit $status
