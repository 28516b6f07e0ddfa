#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit, oracle and end-to-end tests
# of the normal build, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (with the output-buffer churn in a real server),
# and the threaded tests under ThreadSanitizer.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
total=0
failed=0

run_ctest() { # build-dir label-args...
  local dir="$1"; shift
  local log
  log="$(mktemp)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local line
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -z "$line" ] && grep -q "No tests were found" "$log"; then
    rm -f "$log"; return
  fi
  if [ -z "$line" ]; then
    echo "ctest in $dir reported no summary"; failed=$((failed + 1)); return
  fi
  local f t
  rm -f "$log"
  f="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
  t="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
  total=$((total + t)); failed=$((failed + f))
}

"$here/scripts/setup.sh" -DKESMO_WERROR=ON || { echo "Set-up or build failed"; exit 1; }

# The sources keep the style of .clang-format.
if (cd "$here" && git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror); then
  echo "Format check passed."
else
  echo "Format check FAILED: run clang-format -i on the files above."
  failed=$((failed + 1))
fi

run_ctest "$here/build"

for kind in address thread; do
  dir="$here/build-$kind"
  mkdir -p "$dir"
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESMO_SANITIZE=$kind \
        -DKESMO_BUILD_BENCH=OFF -DKESMO_WERROR=ON > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" || { echo "Sanitizer build ($kind) failed"; exit 1; }
  if [ "$kind" = address ]; then
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_ctest "$dir" -L unit
    # The plug-ins inside a real server, under the sanitizers: the test
    # preloads the sanitizer runtime into the server it starts.
    run_ctest "$dir" -R '^e2e_test_(output_buffer_churn|local_buffers)$'
  else
    TSAN_OPTIONS=halt_on_error=1 run_ctest "$dir" -L race
  fi
done

if [ "$failed" -eq 0 ]; then
  echo "All tests passed: $total tests run, 0 failed."
  exit 0
fi
echo "Tests FAILED: $total tests run, $failed failed."
exit 1
