#!/bin/bash
# Build the libFuzzer targets (clang, address and undefined-behaviour
# sanitizers) and fuzz each for a bounded time from a copy of its seeds, so
# the tree is never written. A crash, a leak, a sanitizer report, a failed
# property or a hang fails the run; the input is kept in
# BUILD/fuzz-crashes/<name>-crash-<hash> (replay: BUILD/tests/fuzz/<name>_fuzz FILE).
#
#   tests/fuzz/run.sh [NAME...]     default: every tests/fuzz/<name>_fuzz.cpp
#
# FUZZ_BUILD    build folder (default: build-fuzz in the source tree)
# FUZZ_SECONDS  fuzzing time of each target (default 20 s when every target
#               has a processor to itself; when they must take turns, 20 s
#               shared among the turns, but at least 8 s each)
# JOBS          targets fuzzed at the same time (default: nproc)
set -uo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${FUZZ_BUILD:-$src/build-fuzz}
jobs=${JOBS:-$(nproc)}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$src"/tests/fuzz/*_fuzz.cpp; do
    f=${f##*/}
    names+=("${f%_fuzz.cpp}")
  done
fi
names=("${names[@]%_fuzz}")
rounds=$(((${#names[@]} + jobs - 1) / jobs))
seconds=${FUZZ_SECONDS:-$((20 / rounds > 8 ? 20 / rounds : 8))}

t0=$SECONDS
mkdir -p "$build"
buildlog=$build/fuzz-build.log
if ! CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DROUTER_FUZZ=ON -DROUTER_STATIC=OFF -DROUTER_TESTS=OFF -DROUTER_BENCH=OFF >"$buildlog" 2>&1 ||
   ! cmake --build "$build" -j "$jobs" --target "${names[@]/%/_fuzz}" >>"$buildlog" 2>&1; then
  grep -E ': (fatal )?error|undefined reference|CMake Error' "$buildlog" | awk '!seen[$0]++' | head -40
  echo "(whole build log: $buildlog)"
  echo "fuzz: build failed"
  exit 1
fi
echo "fuzz: built ${#names[@]} targets in $((SECONDS - t0)) s"

run=$build/fuzz-run
crashes=$build/fuzz-crashes
rm -rf "$run" "$crashes"
mkdir -p "$run" "$crashes"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done' EXIT

fuzz_one() {
  local name=$1
  mkdir -p "$run/$name"
  if [ -d "$src/tests/fuzz/corpus/$name" ]; then
    cp -r "$src/tests/fuzz/corpus/$name/." "$run/$name/"
  fi
  # -timeout: one input taking 10 s is a hang. -close_fd_mask=1: the code
  # under test may print; its output is not the fuzzer's.
  UBSAN_OPTIONS=print_stacktrace=1 "$build/tests/fuzz/${name}_fuzz" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -close_fd_mask=1 -artifact_prefix="$crashes/$name-" "$run/$name" >"$run/$name.log" 2>&1
}

# At most $jobs targets at once, each on a core of its own.
t1=$SECONDS
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fuzz_one "$name" &
  pids+=($!)
done
statuses=()
for p in "${pids[@]}"; do
  wait "$p"
  statuses+=($?)
done
pids=()

failed=0
parts=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  log=$run/$name.log
  runs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
  new=$(awk '/^stat::new_units_added:/ {print $2}' "$log")
  if [ "${statuses[$i]}" -ne 0 ]; then
    failed=$((failed + 1))
    echo "--- $name failed (status ${statuses[$i]}); the end of its log, $log:"
    grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse)|# Uses: ' "$log" | tail -40
    ls "$crashes/$name-"* 2>/dev/null
    parts+=("$name FAILED after ${runs:-?} inputs")
  else
    echo "fuzz: $name survived ${runs:-?} inputs in $seconds s (${new:-?} new in its corpus)"
    parts+=("$name ${runs:-?} inputs")
  fi
done

summary=$(printf '%s, ' "${parts[@]}")
echo "fuzz: $((${#names[@]} - failed)) passed, $failed failed: $((SECONDS - t1)) s of fuzzing (${summary%, })"
[ "$failed" -eq 0 ]
