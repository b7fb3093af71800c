#!/usr/bin/env bash
# Start-up cost of the program: median wall time of `talmo version` against /bin/true and
# `git --version`, measured interleaved in the same run. Goal: at most 1.0x `git --version` and
# under 1 ms above /bin/true.
# Usage: bench/startup.sh [path/to/talmo] [runs]   (default build/release/talmo, 200 runs)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
talmo="${1:-$here/build/release/talmo}"
runs="${2:-200}"
[[ -x "$talmo" ]] || { echo "no executable at $talmo (build it first)" >&2; exit 1; }
talmo="$(realpath "$talmo")"

# A private HOME so the run neither reads nor writes the user's files; warm it up once.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/xdg"
cd "$scratch"
"$talmo" version >/dev/null

python3 - "$talmo" "$runs" <<'PY'
import statistics, subprocess, sys, time
talmo, runs = sys.argv[1], int(sys.argv[2])
def median_ms(argv):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        samples.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(samples)
# Interleave the two measurements so machine load affects both alike.
base, git, prog = [], [], []
for _ in range(5):
    base.append(median_ms(["/bin/true"]))
    git.append(median_ms(["git", "--version"]))
    prog.append(median_ms([talmo, "version"]))
b, g, p = statistics.median(base), statistics.median(git), statistics.median(prog)
print(f"/bin/true        median {b:7.3f} ms")
print(f"git --version    median {g:7.3f} ms")
print(f"talmo version    median {p:7.3f} ms")
print(f"above /bin/true  {p - b:7.3f} ms (goal < 1 ms); against git {p / g:5.2f}x (goal <= 1.0x)")
PY
