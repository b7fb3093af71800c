#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) into build/fuzz and runs them.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Each target runs SECONDS (default 60), as many at once as there are cores (FUZZ_JOBS sets
# another number). The first finding stops the run: the reproducer's path is printed and the
# script exits 1. Inputs found along the way go to build/fuzz/corpus/<target> (kept between runs,
# so later runs start further on); the seeds in fuzz/corpus/ are only read. FUZZ_ARGS adds
# libFuzzer options to every run (e.g. FUZZ_ARGS=-max_len=65536). Only the targets named are built;
# FUZZ_BUILD_JOBS sets how many compile at once. Logs and findings of the last run are in
# build/fuzz/run/ (cleared when the next run starts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
[ $# -gt 0 ] && shift
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
jobs=${FUZZ_JOBS:-$(nproc)}

scripts/install-deps.sh fuzz
build=$root/build/fuzz
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
# Optimised a little (the fuzzer runs many more inputs a second) but keeping assertions. No
# precompiled headers: clang's name the header by its absolute path, so a fresh clone (as CI
# makes) could reuse nothing from the compiler cache; without them it reuses everything, and a
# cold two-core build takes about a minute longer.
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_FLAGS_FUZZ="-O1 -g" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g" \
  -DTALMO_FUZZ=ON -DTALMO_TESTS=OFF -DTALMO_PCH=OFF >/dev/null
# Only the targets named are built (all of them when none is); FUZZ_BUILD_JOBS sets the build's
# parallelism on a shared machine.
build_targets=(fuzz_all)
if [ $# -gt 0 ]; then
  build_targets=()
  for t in "$@"; do build_targets+=("fuzz_$t"); done
fi
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${build_targets[@]}"

# name, executable, seed directory, dictionary (may be empty), one target a line.
declare -A exe seeds dict
names=()
while IFS=$'\t' read -r name path seed_dir dict_file; do
  [ -n "$name" ] || continue
  names+=("$name")
  exe[$name]=$path
  seeds[$name]=$seed_dir
  dict[$name]=$dict_file
done <"$build/fuzz-targets.tsv"

if [ $# -gt 0 ]; then
  for t in "$@"; do
    if [ -z "${exe[$t]:-}" ]; then
      echo "fuzz: no target '$t'; the targets are: ${names[*]}" >&2
      exit 2
    fi
  done
  names=("$@")
fi

run=$build/run
rm -rf "$run"
mkdir -p "$run/logs" "$run/findings"
# Targets that read files work in a scratch directory, in memory when the machine has one.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/talmo-fuzz-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The sanitizers find no symboliser on their own here; a finding's stack needs file and line.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -n "$s" ] && [ -x "$s" ]; then
      ASAN_SYMBOLIZER_PATH=$(readlink -f "$s")
      export ASAN_SYMBOLIZER_PATH
      break
    fi
  done
fi

declare -A name_of
start_target() {
  local name=$1
  local corpus=$build/corpus/$name
  local findings=$run/findings/$name
  mkdir -p "$corpus" "$findings" "$scratch/$name"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$findings/")
  [ -n "${dict[$name]}" ] && args+=(-dict="${dict[$name]}")
  # shellcheck disable=SC2206  # FUZZ_ARGS is a list of options
  [ -n "${FUZZ_ARGS:-}" ] && args+=(${FUZZ_ARGS})
  local seed_dirs=()
  [ -d "${seeds[$name]}" ] && seed_dirs+=("${seeds[$name]}")
  TMPDIR=$scratch/$name "${exe[$name]}" "${args[@]}" "$corpus" "${seed_dirs[@]}" \
    >"$run/logs/$name.log" 2>&1 &
  pids+=("$!")
  name_of[$!]=$name
}

report_finding() {
  local name=$1
  echo "fuzz: $name found a fault; its output ends:" >&2
  tail -n 60 "$run/logs/$name.log" >&2
  local found
  found=$(find "$run/findings/$name" -type f | head -n 1)
  if [ -n "$found" ]; then
    echo >&2
    echo "fuzz: reproducer: $found" >&2
    echo "fuzz: run it again:   ${exe[$name]} $found" >&2
    echo "fuzz: minimise it:    ${exe[$name]} -minimize_crash=1 -runs=100000 $found" >&2
  else
    echo "fuzz: the target stopped without leaving a reproducer; log: $run/logs/$name.log" >&2
  fi
}

echo "fuzz: ${#names[@]} targets, ${seconds}s each, $jobs at a time"
began=$SECONDS
next=0
running=0
passed=0
failed=""
while [ -z "$failed" ] && { [ $next -lt ${#names[@]} ] || [ $running -gt 0 ]; }; do
  while [ $running -lt "$jobs" ] && [ $next -lt ${#names[@]} ]; do
    start_target "${names[$next]}"
    next=$((next + 1))
    running=$((running + 1))
  done
  status=0
  wait -n -p done_pid "${pids[@]}" || status=$?
  running=$((running - 1))
  name=${name_of[$done_pid]}
  remaining=()
  for pid in "${pids[@]}"; do [ "$pid" != "$done_pid" ] && remaining+=("$pid"); done
  pids=("${remaining[@]+"${remaining[@]}"}")
  if [ $status -ne 0 ]; then
    failed=$name
    report_finding "$name"
    break
  fi
  stats=$(grep -E '^(Done|stat::number_of_executed_units)' "$run/logs/$name.log" | tail -n 1 || true)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$run/logs/$name.log" | tail -n 1 || true)
  passed=$((passed + 1))
  echo "fuzz: $name: ok ($stats; $cov; corpus $(find "$build/corpus/$name" -type f | wc -l))"
done

if [ -n "$failed" ]; then
  echo "fuzz: $passed passed, 1 failed"
  exit 1
fi
echo "fuzz: no findings in ${#names[@]} targets ($((SECONDS - began))s)"
echo "fuzz: ${#names[@]} passed, 0 failed"
