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
# Targets run side by side (one core each), at most KESTRO_FUZZ_JOBS at a time (default: half the cores).
jobs=${KESTRO_FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
run_one() {
    local f=$1 name seeds corpus
    name=$(basename "$f")
    seeds="$root/tests/fuzz/corpus/$name"
    corpus="$build/fuzz-corpus/$name"
    mkdir -p "$corpus/artifacts"
    rm -f "$corpus/FAILED"
    # New inputs go to the kept corpus; the seeds are read as a second corpus directory.
    local dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    # A target's own flags (max_len fitting its real input, ...) from the [libfuzzer] section of
    # tests/fuzz/<target>.options, one "key = value" a line.
    local options=() opts="$root/tests/fuzz/$name.options"
    if [ -f "$opts" ]; then
        while IFS= read -r line; do
            line=${line%%#*}
            [[ $line =~ ^[[:space:]]*([a-z_]+)[[:space:]]*=[[:space:]]*([^[:space:]]+) ]] || continue
            options+=("-${BASH_REMATCH[1]}=${BASH_REMATCH[2]}")
        done < <(sed -n '/^\[libfuzzer\]/,/^\[/p' "$opts")
    fi
    if ! "$f" "${bound[@]}" "${options[@]}" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$corpus/artifacts/" \
        "${dirs[@]}" >"$corpus/log" 2>&1; then
        touch "$corpus/FAILED"; echo "fuzz: $name FAILED"; tail -n 60 "$corpus/log"; return 1
    fi
    echo "fuzz: $name for $what (corpus $corpus): $(grep -E '^Done|#[0-9]+.*DONE' "$corpus/log" | tail -n 1 || true)"
}
status=0
ran=0
names=()
for f in "${targets[@]}"; do
    [ -x "$f" ] || { echo "fuzz: no target $f" >&2; status=1; continue; }
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_one "$f" &
    names+=("$(basename "$f")")
    ran=$((ran + 1))
done
wait || true
for name in "${names[@]}"; do
    if [ -e "$build/fuzz-corpus/$name/FAILED" ]; then status=1; fi
done
if [ "$ran" -eq 0 ]; then
    echo "fuzz: no fuzz target in $build/fuzz" >&2
    exit 1
fi
exit $status
