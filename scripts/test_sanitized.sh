#!/usr/bin/env bash
# Builds the whole module with AddressSanitizer and UndefinedBehaviorSanitizer (g++) and runs the
# native tests and the Python suite against it. Any sanitizer report fails the run: ASan aborts,
# UBSan does not recover (-fno-sanitize-recover), and LeakSanitizer reports leaks at exit.
#
# The interpreter is not built with ASan, so its run preloads the runtime that matches the
# compiler. Leaks of the interpreter itself, and of the toolchain programs that tests start, are
# suppressed by tests/sanitize/lsan.supp; nothing of the module's is.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/interpreters.sh

python=$(vandrel_interpreters | awk '$1 == "py310" { print $2 }')
build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DVANDREL_SANITIZE=ON -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
echo "=== sanitized native tests"
(cd "$build" && ctest --output-on-failure -j2) || status=1

echo "=== sanitized Python suite ($python)"
# The interpreter is not linked with the runtime, so it comes first by preloading; libstdc++ is
# preloaded with it, or the runtime finds no __cxa_throw to intercept when the module throws.
preload="$(readlink -f "$(g++ -print-file-name=libasan.so)") $(readlink -f "$(g++ -print-file-name=libstdc++.so)")"
# Toolchain programs that tests start (compilers, ar, strip, nm) are not ours: each is reached
# through a shim that drops the preload, so their own leaks and reports do not count. Python
# children keep it: they import the sanitized module too.
shims="$PWD/$build/shims"
mkdir -p "$shims"
for tool in cc gcc strip ar nm x86_64-w64-mingw32-gcc i686-w64-mingw32-gcc; do
  real=$(command -v "$tool") || continue
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real" >"$shims/$tool"
  chmod +x "$shims/$tool"
done
# Reports go to files as well as stderr: a test that captures stderr would otherwise hide them.
reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan"
# PYTHONMALLOC=malloc hands every object to ASan's allocator instead of pymalloc's arenas, so an
# overrun of a buffer the module gets from CPython is caught too. The whole suite runs: under
# the sanitizers it takes about two minutes on two cores.
PATH="$shims:$PATH" LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
  PYTHONPATH="$PWD/$build:$(vandrel_pythonpath)" VANDREL_TEST_BUILD_DIR="$PWD/$build" \
  "$python" -m pytest -q -p no:cacheprovider tests/python || status=1
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  head -n 40 "$reports"/* >&2
  status=1
fi
exit $status
