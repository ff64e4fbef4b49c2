#!/usr/bin/env bash
# Builds the project and runs every test: the plain build with the Qt desktop program (its GUI
# tests run on their own after the others), the AddressSanitizer + UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build (threaded tests) and the bounded fuzz step. The sanitizer
# builds leave the GUI out. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
deps_install "${DEPS_BUILD[@]}" "${DEPS_TEST[@]}" "${DEPS_BENCH[@]}" "${DEPS_GUI[@]}"

start=$(date +%s)
status=0
phase_start=$start
phase_done() {
    local now
    now=$(date +%s)
    echo "== $1: $((now - phase_start)) s"
    phase_start=$now
}
run_ctest() {
    local dir=$1
    shift
    echo "== tests in $dir $*"
    # Most tests wait on sockets and timers rather than compute: four at a time on two cores.
    ctest --test-dir "$dir" --output-on-failure -j4 --timeout 900 "$@" || status=1
}

build_dir build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_BENCH=ON -DORVEX_BUILD_GUI=ON
phase_done "plain build"
run_ctest build -LE gui
phase_done "plain tests"
# The web view is heavy for two cores: the GUI tests run one at a time, after the others.
ctest --test-dir build --output-on-failure -j1 --timeout 300 -L gui || status=1
phase_done "gui tests"

build_dir build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=address -DORVEX_BUILD_GUI=OFF
phase_done "asan build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
phase_done "asan tests"

# Threaded tests carry "Threaded" in their suite name.
build_dir build-tsan -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=thread -DORVEX_BUILD_GUI=OFF
phase_done "tsan build"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -R 'Threaded'
phase_done "tsan tests"

if [ -f fuzz/CMakeLists.txt ]; then
    bash scripts/fuzz.sh || status=1
    phase_done "fuzz"
fi

echo "test command took $(( $(date +%s) - start )) s"
exit $status
