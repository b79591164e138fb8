#!/bin/bash
# clang-tidy with the checks of .clang-tidy over every source the build
# compiles (the programs, the tests, the benchmarks and the stand-ins).
# Prints each finding once and exits non-zero when there is any.
#
#   tests/lint/tidy.sh [BUILD_DIR]      (default: build-tidy/ in the checkout)
#
# BUILD_DIR is configured, not built: compile_commands.json and the
# generated headers come from cmake's configure step. It is configured
# without LTO, whose GCC flags clang does not take, and without the test
# programs' precompiled gtest header, so each file is checked as it is.
# JOBS     parallel clang-tidy runs (default: nproc)
# TIDY     the clang-tidy program (default: clang-tidy-14, else clang-tidy)
set -uo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath -m "${1:-$src/build-tidy}")
jobs=${JOBS:-$(nproc)}
tidy=${TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy)}
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy not installed (setup.sh installs clang-tidy)"
  exit 1
fi

t0=$SECONDS
if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DROUTER_LTO=OFF \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.configure.log" 2>&1; then
  cat "$build.configure.log"
  exit 1
fi
rm -f "$build.configure.log"

# The project's own sources; anything listed outside the checkout or
# generated into the build folder is not ours to lint.
mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
                     grep "^$src/" | grep -v "^$build/" | sort -u)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no sources in $build/compile_commands.json"
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# One output file per source, so that parallel runs do not interleave.
run_one() {
  local name=${1#"$src"/}
  "$tidy" -p "$build" --quiet --use-color=false --warnings-as-errors='*' "$1" \
    >"$out/${name//\//_}.txt" 2>&1 || echo "$1" >>"$out/failed"
}
export -f run_one
export tidy build out src
printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 1 bash -c 'run_one "$1"' _

# A finding in a header shows once per source that includes it.
findings=$(cat "$out"/*.txt | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u)
if [ -n "$findings" ]; then
  echo "$findings"
fi
n=0
[ -z "$findings" ] || n=$(wc -l <<<"$findings")
failed=0
[ ! -f "$out/failed" ] || failed=$(wc -l <"$out/failed")
echo "tidy: ${#files[@]} sources, $n findings, $((SECONDS - t0)) s"
# Each source counts as one check for the run's summary.
bad=$(grep -l -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out"/*.txt 2>/dev/null | wc -l)
[ "$bad" -gt 0 ] || bad=$failed
echo "tidy: $((${#files[@]} - bad)) passed, $bad failed"
if [ "$failed" -gt 0 ] && [ "$n" -eq 0 ]; then
  # clang-tidy failed without a finding: show why.
  while read -r f; do
    echo "--- $f"
    cat "$out/$(printf '%s' "${f#"$src"/}" | tr / _).txt"
  done <"$out/failed"
fi
[ "$n" -eq 0 ] && [ "$failed" -eq 0 ]
