#!/usr/bin/env bash
# Sets up, builds and runs every test: g++ under AddressSanitizer and UndefinedBehaviorSanitizer,
# a ThreadSanitizer pass over the whole suite, a warning-clean Release build with the main job, the
# Windows lane (mingw-w64 cross-build, its tests and the main job's step under wine), and a
# warning-clean clang build whose suite runs too, with short fuzz runs. A ctest call that runs no
# test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
# Every configure starts fresh: a build directory made with another compiler would otherwise have
# its cache reset by CMake and silently lose the sanitizer and warning settings given here.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Disk: the test lanes link the project's libraries as shared objects and keep line tables only
# (reports still name file and line), and each lane's tree goes once it has passed, so the run
# needs a few GB rather than tens. KESTRO_KEEP_BUILDS=1 keeps the trees for a look afterwards.
LEAN=(-DKESTRO_SHARED_LIBS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
done_with() {
    [ "${KESTRO_KEEP_BUILDS:-0}" = 1 ] || rm -rf "$@"
}
echo "== disk free: $(df -h --output=avail . | tail -1 | tr -d ' ')"

echo "== g++, AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --fresh -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DKESTRO_WERROR=ON -DKESTRO_SANITIZE=address,undefined -DKESTRO_BENCH=OFF "${LEAN[@]}" >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan -j "$JOBS" --output-on-failure --timeout 300 --no-tests=error
done_with build/asan

echo "== g++, ThreadSanitizer (whole suite)"
cmake --fresh -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DKESTRO_WERROR=ON -DKESTRO_SANITIZE=thread -DKESTRO_BENCH=OFF "${LEAN[@]}" >/dev/null
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan -j "$JOBS" --output-on-failure \
    --timeout 300 --no-tests=error
done_with build/tsan

# The engine's binding kit lives beside the repository (CI: a fresh clone with shared/ next to it).
GODOT_CPP="${KESTRO_GODOT_CPP:-$(dirname "$PWD")/shared/godot-cpp}"
KIT_LANE=0
KIT_ARGS=(-DKESTRO_GODOT_CPP=)
if [ -f "$GODOT_CPP/include/godot_cpp/godot.hpp" ]; then
    KIT_LANE=1
    KIT_ARGS=(-DKESTRO_GODOT_CPP="$GODOT_CPP")
    echo "== g++ Release, warnings as errors, the main job; deliverables with the engine bridge against the binding kit at $GODOT_CPP"
else
    echo "== SKIPPED: binding-kit lane (no kit at $GODOT_CPP; set KESTRO_GODOT_CPP): deliverables built without the engine bridge"
    echo "== g++ Release, warnings as errors, the main job"
fi
cmake --fresh -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DKESTRO_WERROR=ON -DKESTRO_TESTS=OFF "${KIT_ARGS[@]}" >/dev/null
cmake --build build/release-check -j "$JOBS"
./build/release-check/demo/kestro-demo >/dev/null
if [ "$KIT_LANE" = 1 ]; then
    # Linked with --no-undefined; the engine finds the extension by its one entry.
    for lib in build/release-check/addons/kestro/bin/libkestro.linux.{editor,template_debug}.x86_64.release.so; do
        # (Read whole first: grep -q ending a pipe early would fail it under pipefail.)
        exported=$(nm -DC --defined-only "$lib")
        grep -qw kestro_init <<<"$exported" || { echo "$lib does not export kestro_init"; exit 1; }
        # The exports check of the suites, with the entry required as it is whenever the bridge is in.
        cmake -DLIB="$lib" -DNM=nm -DENTRY=ON -P tests/deliverable/check_exports.cmake
        if grep -q 'godot::' <<<"$exported"; then
            echo "$lib exports binding-kit symbols"; exit 1
        fi
        python3 tests/kit/probe_entry.py "$lib"
        ./build/release-check/bin/kestro_kit_host "$lib"
        # The editor tooling is linked into the editor deliverable alone.
        symbols=$(nm -C "$lib")
        case "$(basename "$lib")" in
            *.editor.*) grep -q 'KestroEditorPlugin::' <<<"$symbols" || { echo "$lib lacks the editor tooling"; exit 1; } ;;
            *) if grep -qE 'Kestro(EditorPlugin|NetworkInspector|SchemaExporter)::' <<<"$symbols"; then
                   echo "$lib carries editor classes"; exit 1
               fi ;;
        esac
    done
    cmp -s addons/kestro/kestro.gdextension build/release-check/addons/kestro/kestro.gdextension
fi

# The Windows lane: mingw-w64 cross-build, tests under wine (the room service runs natively, from
# the Release build above). libcrypto is cross-built once per version and cached outside the tree;
# with the binding kit, so is the kit, for the two Windows deliverables the lane checks and loads.
echo "== Windows lane: mingw-w64 cross-build, tests under wine"
lane_start=$(date +%s)
KESTRO_JOBS="$JOBS" cmake --fresh --toolchain cmake/mingw/toolchain.cmake -S . -B build/mingw -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTRO_WERROR=ON -DKESTRO_BENCH=OFF "${KIT_ARGS[@]}" \
    -DKESTRO_HOST_ROOMSERVICE="$PWD/build/release-check/roomservice/kestro-roomservice" >/dev/null
cmake --build build/mingw -j "$JOBS"
ctest --test-dir build/mingw -j "$JOBS" --output-on-failure --timeout 300 --no-tests=error
bash scripts/windows-step.sh ./build/release-check/demo/kestro-demo build/mingw >/dev/null
echo "== Windows lane took $(( $(date +%s) - lane_start )) s"
done_with build/mingw build/release-check

echo "== clang, AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors, benchmarks built, suite run, fuzzers run briefly"
cmake --fresh -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DKESTRO_WERROR=ON -DKESTRO_SANITIZE=address,undefined -DKESTRO_FUZZ=ON "${LEAN[@]}" >/dev/null
cmake --build build/clang -j "$JOBS"
ctest --test-dir build/clang -j "$JOBS" --output-on-failure --timeout 300 --no-tests=error
bash scripts/fuzz.sh build/clang "${KESTRO_FUZZ_SECONDS:-20}"
