#!/usr/bin/env bash
# Cost of a supervised commit: median wall time of `talmo git commit -m` against a local fake
# proof API whose operation is final on the first poll (the proof ledger served by
# `git http-backend` on the same loopback server), beside a plain `git commit -m` of the same
# kind of change, measured in the same run. Each talmo run starts its own VUZ session first
# (not timed). Also reported: the time until the "transaction frozen" line, i.e. the local work
# (checks, Git, freeze) before upload, polling and the ledger push. Goal: the local work adds
# under 150 ms.
# Usage: bench/commit_overhead.sh [path/to/talmo] [runs]   (default build/release/talmo, 20 runs)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
talmo="${1:-$here/build/release/talmo}"
runs="${2:-20}"
[[ -x "$talmo" ]] || { echo "no executable at $talmo (build it first: scripts/run.sh version)" >&2; exit 1; }
talmo="$(realpath "$talmo")"

# shellcheck source=bench/commit_setup.sh
source "$here/bench/commit_setup.sh"

mkdir -p "$scratch/plain" "$scratch/proved"
for d in plain proved; do
  (cd "$scratch/$d" && git init -q && echo 0 >f && git add f && git commit -q -m init)
done
cd "$scratch/proved"
"$talmo" project init --project proj-1 --gateway "$url" >/dev/null
# The binding's user must be the session's: the fake's principal.
python3 - <<'PY'
import json; p = ".talmo/config.json"; c = json.load(open(p)); c["user_id"] = "user-1"
json.dump(c, open(p, "w"), indent=2)
PY

python3 - "$talmo" "$runs" "$scratch" <<'PY'
import statistics, subprocess, sys, time
talmo, runs, scratch = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def timed(cwd, argv):
    t = time.perf_counter(); r = subprocess.run(argv, cwd=cwd, capture_output=True); d = time.perf_counter() - t
    if r.returncode != 0: sys.exit(f"{argv[:3]} failed: {r.stdout.decode()}{r.stderr.decode()}")
    return d
# The whole command, and the moment its proof is frozen (the local work: checks, Git, freeze).
def proved_run(cwd, argv):
    t = time.perf_counter(); frozen = None
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in p.stdout:
        if b"transaction frozen" in line: frozen = time.perf_counter() - t
    if p.wait() != 0 or frozen is None: sys.exit(f"{argv[:3]} failed")
    return time.perf_counter() - t, frozen
plain, proved, local = [], [], []
for i in range(runs):
    for d in ("plain", "proved"):
        open(f"{scratch}/{d}/f", "w").write(f"change {i}\n")
        subprocess.run(["git", "add", "f"], cwd=f"{scratch}/{d}", check=True)
    plain.append(timed(f"{scratch}/plain", ["git", "commit", "-q", "-m", f"change {i}"]))
    subprocess.run([talmo, "vuz", "session", "start"], cwd=f"{scratch}/proved", check=True, capture_output=True)
    whole, frozen = proved_run(f"{scratch}/proved", [talmo, "git", "commit", "-m", f"change {i}"])
    proved.append(whole); local.append(frozen)
p, q, l = (statistics.median(x) * 1000 for x in (plain, proved, local))
print(f"git commit:       median {p:7.1f} ms over {runs} runs")
print(f"talmo git commit: median {q:7.1f} ms over {runs} runs (first poll final)")
print(f"  of which local work up to the frozen transaction: median {l:7.1f} ms")
print(f"added: {q - p:.1f} ms in all, {l - p:.1f} ms of local work, ratio {q / p:.1f}x "
      "(goal: the local work adds under 150 ms)")
PY
