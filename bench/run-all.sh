#!/usr/bin/env bash
# Runs every benchmark of bench/ once, each preceded by the machine's load, so a run shows at a
# glance which still build and run against today's program and what they measure now.
#   bench programs: from BENCH_DIR (default build/bench, configured with -DTALMO_BENCH=ON and built
#     with its bench_* targets); Google Benchmark programs get BENCH_ARGS (default
#     --benchmark_min_time=0.05, a quick pass; set BENCH_ARGS= for the library's own times);
#   scripts: startup.sh, hook_latency.sh, commit_overhead.sh and commit_memory.sh with the release talmo (TALMO,
#     default build/release/talmo) and SCRIPT_RUNS runs each (default: each script's own).
# Usage: bench/run-all.sh [name-filter]   (a grep pattern over the bench and script names)
# Ends with a list of those that failed; exits non-zero when any did.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bench_dir="${BENCH_DIR:-$root/build/bench}"
talmo="${TALMO:-$root/build/release/talmo}"
args="${BENCH_ARGS---benchmark_min_time=0.05}"
filter="${1:-.}"
failed=()

run() {
  local name=$1; shift
  grep -qE "$filter" <<<"$name" || return 0
  echo "=== $name ($(cut -d' ' -f1-3 /proc/loadavg) load, $(nproc) cores)"
  "$@" || failed+=("$name")
}

# The abuse benchmark is a program of its own with modes, not a Google Benchmark program.
run bench_evidence_server_abuse "$bench_dir/bench/evidence_server/bench_evidence_server_abuse" both --seconds 10
while IFS= read -r exe; do
  name="$(basename "$exe")"
  [[ "$name" = bench_evidence_server_abuse ]] && continue
  # shellcheck disable=SC2086  # BENCH_ARGS is a list of arguments
  run "$name" "$exe" $args
done < <(find "$bench_dir/bench" -type f -name 'bench_*' -perm -u+x | sort)

for script in startup hook_latency commit_overhead commit_memory; do
  run "$script.sh" "$root/bench/$script.sh" "$talmo" ${SCRIPT_RUNS:+"$SCRIPT_RUNS"}
done

if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all ran"
