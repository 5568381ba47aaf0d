#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs every test: the native GoogleTest suites under
# ctest, and the Python suite under each supported interpreter against the pip-installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/interpreters.sh

status=0
first=1
while read -r tag python; do
  echo "=== $tag: $python"
  build="build/$tag"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$python"
  cmake --build "$build"
  if ((first)); then
    # The native tests do not depend on the interpreter: run them once.
    (cd "$build" && ctest --output-on-failure) || status=1
    first=0
  fi
  # shellcheck disable=SC2046
  "$python" -m pip install --no-build-isolation --no-deps --force-reinstall --quiet \
    $(vandrel_pip_flags "$python") . || { status=1; continue; }
  PYTHONPATH="$(vandrel_pythonpath)" VANDREL_TEST_BUILD_DIR="$PWD/$build" \
    "$python" -m pytest -q -p no:cacheprovider tests/python || status=1
done < <(vandrel_interpreters)

# The whole module under AddressSanitizer and UndefinedBehaviorSanitizer: native tests and the
# Python suite. Then each fuzz harness for a minute; a crash or sanitizer report fails.
bash scripts/test_sanitized.sh || status=1
bash scripts/fuzz.sh 60 || status=1

# The module must also compile, import and run for newer CPython releases.
while read -r tag python; do
  echo "=== $tag (compile and smoke test): $python"
  build="build/$tag"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANDREL_BUILD_TESTS=OFF \
    -DPython3_EXECUTABLE="$python" && cmake --build "$build" &&
    (cd "$build" && "$python" -c "import vandrel; assert vandrel.analyze_file.__text_signature__ == '(path)'; vandrel.batch_analyze([])") ||
    status=1
done < <(vandrel_compile_only_interpreters)

exit $status
