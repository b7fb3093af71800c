#!/usr/bin/env bash
# Times the test configuration's build on two cores, as a fresh machine or CI pays it:
#   cold: a fresh clone of HEAD, compiler cache off;
#   warm: a second fresh clone of HEAD, with a compiler cache filled by building a first clone;
#   ci:   the whole of .ci/run (build, every test and the fuzz corpora's replay) in a fresh clone of
#         HEAD, compiler cache off, as CI runs it on a machine with that many cores.
# Usage: bench/build_time.sh [cold|warm|both|ci] [cores]   (defaults: both, 0,1)
# Prints wall and CPU seconds per build and the cache hit figures of the warm build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
what=${1:-both}
cores=${2:-0,1}
jobs=$(( $(tr ',' '\n' <<<"$cores" | wc -l) ))
scratch=$(mktemp -d /tmp/talmo-build-time.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
rev=$(git -C "$root" rev-parse HEAD)

# configure_and_build DIR LABEL: the test preset of scripts/test.sh, timed on the given cores.
configure_and_build() {
  local dir=$1
  (cd "$dir" && cmake --preset test >/dev/null)
  /usr/bin/time -f "%e %U %S" -o "$scratch/time" \
    taskset -c "$cores" cmake --build "$dir/build/test" -j "$jobs" >"$scratch/build.log"
  read -r wall user sys <"$scratch/time"
  printf '%s: %.0f s wall, %.0f s CPU (%s cores)\n' "$2" "$wall" "$(awk "BEGIN{print $user + $sys}")" "$jobs"
}

clone() { git clone -q --no-hardlinks "$root" "$scratch/$1" && git -C "$scratch/$1" checkout -q "$rev"; }

echo "talmo build time at $(git -C "$root" log -1 --format='%h %s' | cut -c1-60)"
echo "sources: $(cd "$root" && git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' | xargs cat | wc -l) lines"

if [ "$what" = cold ] || [ "$what" = both ]; then
  clone cold
  CCACHE_DISABLE=1 configure_and_build "$scratch/cold" "cold, cache off"
fi
if [ "$what" = ci ]; then
  clone ci
  # .ci/run sizes its build and CTest jobs with nproc, which the pinned cores bound.
  status=0
  CCACHE_DISABLE=1 /usr/bin/time -f "%e %U %S" -o "$scratch/time" \
    taskset -c "$cores" "$scratch/ci/.ci/run" >"$scratch/ci.log" 2>&1 || status=$?
  read -r wall user sys < <(tail -1 "$scratch/time")
  printf '.ci/run, cache off: %.0f s wall, %.0f s CPU (%s cores), exit status %s; %s\n' "$wall" \
    "$(awk "BEGIN{print $user + $sys}")" "$jobs" "$status" \
    "$(grep -E 'tests passed|Total Test time' "$scratch/ci.log" | tr '\n' ' ')"
  # The split: the build's wall time from ninja's log (first start to last end), the tests' from CTest.
  if [ -f "$scratch/ci/build/test/.ninja_log" ]; then
    awk 'NR > 1 { if (min == "" || $1 < min) min = $1; if ($2 > max) max = $2 }
         END { printf "  build (ninja): %.0f s wall\n", (max - min) / 1000 }' "$scratch/ci/build/test/.ninja_log"
  fi
  grep -E 'Total Test time' "$scratch/ci.log" | sed 's/^/  tests: /' || true
  [ "$status" = 0 ] || { grep -E '\*\*\*Failed|\(Failed\)|Timeout' "$scratch/ci.log" | head -20; cp "$scratch/ci.log" /tmp/talmo-ci-bench.log; }
fi
if [ "$what" = warm ] || [ "$what" = both ]; then
  export CCACHE_DIR="$scratch/ccache"
  clone first
  configure_and_build "$scratch/first" "first clone, empty cache"
  ccache -z >/dev/null
  clone second
  configure_and_build "$scratch/second" "second clone, warm cache"
  ccache -s | grep -Ei 'hits|misses' | sed 's/^/  /'
fi
