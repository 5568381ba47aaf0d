#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs each for a bounded time. Fails when a harness finds a crash, a leak, a timeout or a
# sanitizer report; the input that did it is kept under build/libfuzzer/work/<harness>/artifacts/.
#
#   scripts/fuzz.sh [seconds per harness, default 60] [harness ...]
#
# Seeds come from the test image builders (make_seeds) and from real files on this machine, and
# the committed regression inputs under fuzz/corpus/<harness>/ are read as well. New inputs go to
# build/libfuzzer/work/<harness>/corpus, which later runs resume from.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(fuzz_pe fuzz_elf fuzz_strings)

build=build/libfuzzer
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVANDREL_LIBFUZZER=ON -DVANDREL_SANITIZE=ON -DVANDREL_BUILD_MODULE=OFF -DVANDREL_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j2

work="$build/work"
seeds="$work/seeds"
rm -rf "$seeds"
mkdir -p "$work"
"$build/fuzz/make_seeds" "$seeds"

# Real files, small enough to be fuzzed whole; a few of each kind, the same on every run, named
# by their contents so that copies of one file count once. With a magic number, only files that
# begin with it.
copy_some() {  # copy_some <harness> <limit> <magic or ""> <files...>
  local harness=$1 limit=$2 magic=$3 n=0 f
  shift 3
  for f in "$@"; do
    [[ -f $f && ! -L $f && $(stat -c %s "$f") -le 65536 ]] || continue
    [[ -z $magic || $(head -c ${#magic} "$f") == "$magic" ]] || continue
    cp "$f" "$seeds/$harness/real_$(sha1sum <"$f" | cut -c1-16)"
    ((++n < limit)) || break
  done
}
shopt -s nullglob
copy_some fuzz_pe 8 MZ /usr/lib/python3/dist-packages/pip/_vendor/distlib/*.exe \
  ~/.pyenv/versions/*/lib/python3*/site-packages/pip/_vendor/distlib/*.exe \
  ~/.pyenv/versions/*/lib/python3*/site-packages/setuptools/*.exe
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
  printf '#include <windows.h>\nint main(void){return VirtualAlloc(0,1,MEM_COMMIT,4)!=0;}\n' \
    >"$work/program.c"
  x86_64-w64-mingw32-gcc -O1 -s -o "$seeds/fuzz_pe/real_mingw64.exe" "$work/program.c" || true
  i686-w64-mingw32-gcc -O1 -s -o "$seeds/fuzz_pe/real_mingw32.exe" "$work/program.c" || true
fi
mapfile -t small_elves < <(find /usr/bin /usr/lib/x86_64-linux-gnu /usr/lib/debug -type f \
  -size -64k -size +1k 2>/dev/null | sort | awk 'NR % 37 == 1' | head -200)
copy_some fuzz_elf 12 $'\x7fELF' "${small_elves[@]}"
printf 'int main(void){return 0;}\n' >"$work/tiny.c"
gcc -g -c -o "$seeds/fuzz_elf/real_object.o" "$work/tiny.c"
copy_some fuzz_strings 6 "" "${small_elves[@]}" "$seeds"/fuzz_pe/real_* /usr/share/common-licenses/*

status=0
for harness in "${harnesses[@]}"; do
  corpus="$work/$harness/corpus"
  artifacts="$work/$harness/artifacts"
  mkdir -p "$corpus" "$artifacts"
  extra=()
  [[ -d fuzz/corpus/$harness ]] && extra+=("fuzz/corpus/$harness")
  echo "=== $harness for ${seconds}s"
  # Leaks are findings too; a run slower than 10 s or above 2 GiB is a finding (hang, balloon).
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$seeds/$harness" "${extra[@]}" 2>"$work/$harness/log"; then
    status=1
    echo "$harness: FAILED, see $work/$harness/log and $artifacts/" >&2
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$harness/log" || true
done
exit $status
