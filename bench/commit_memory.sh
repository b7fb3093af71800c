#!/usr/bin/env bash
# Memory of a supervised commit that carries a large artifact: the peak resident size (maxrss) of
# `talmo git commit -m` whose session holds a sparse 256 MiB artifact of zeros (no disk for the
# agent), beside the same commit without it, measured in the same run, against the local fake
# proof API. The artifact is submitted as the evidence tool records it (its line in the session's
# submitted list, anchored by the head). Goal: the commit with the artifact stays under 150 MB.
# Usage: bench/commit_memory.sh [path/to/talmo] [runs] [MiB]   (default build/release/talmo, 3 runs, 256)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
talmo="${1:-$here/build/release/talmo}"
runs="${2:-3}"
mib="${3:-256}"
[[ -x "$talmo" ]] || { echo "no executable at $talmo (build it first: scripts/run.sh version)" >&2; exit 1; }
talmo="$(realpath "$talmo")"

# shellcheck source=bench/commit_setup.sh
source "$here/bench/commit_setup.sh"

mkdir -p "$scratch/proved"
cd "$scratch/proved"
git init -q && echo 0 >f && git add f && git commit -q -m init
"$talmo" project init --project proj-1 --gateway "$url" >/dev/null
python3 - <<'PY'
import json; p = ".talmo/config.json"; c = json.load(open(p)); c["user_id"] = "user-1"
json.dump(c, open(p, "w"), indent=2)
PY

python3 - "$talmo" "$runs" "$mib" "$scratch" <<'PY'
import hashlib, json, os, statistics, subprocess, sys, time
talmo, runs, mib, scratch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
cwd = f"{scratch}/proved"
state = os.path.join(os.environ["XDG_STATE_HOME"], "talmo", "sessions")

def digest(data): return "sha256:" + hashlib.sha256(data).hexdigest()

# What the evidence tool records for a submission: the list's line, then the head's anchor of it.
def submit(session, name, content_digest):
    line = json.dumps({"name": name, "hash": content_digest}, separators=(",", ":")).encode()
    with open(f"{state}/{session}.artifacts", "ab") as f: f.write(line + b"\n")
    head_path = f"{state}/{session}.json"
    head = json.load(open(head_path))
    head["submitted_artifacts"] = {"count": 1, "size": len(line) + 1, "hash": digest(line)}
    open(head_path, "w").write(json.dumps(head, indent=2) + "\n")

def commit(i, artifact):
    open(f"{cwd}/f", "w").write(f"change {i}\n")
    subprocess.run(["git", "add", "f"], cwd=cwd, check=True)
    subprocess.run([talmo, "vuz", "session", "start"], cwd=cwd, check=True, capture_output=True)
    session = open(f"{cwd}/.talmo/active-session").read().strip()
    if artifact:
        path = f"{cwd}/.talmo/sessions/{session}/artifacts/sparse.bin"
        with open(path, "wb") as f: f.truncate(mib << 20)
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20): h.update(chunk)
        submit(session, "sparse.bin", "sha256:" + h.hexdigest())
    t = time.perf_counter()
    p = subprocess.Popen([talmo, "git", "commit", "-m", f"change {i}"], cwd=cwd,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    took = time.perf_counter() - t
    if status != 0 or b"certified commit" not in out:
        sys.exit(f"commit {i} failed:\n{out.decode(errors='replace')}")
    if artifact: os.remove(path)
    return usage.ru_maxrss / 1024, took  # MiB, s

base, big = [], []
for i in range(runs):
    base.append(commit(2 * i, False))
    big.append(commit(2 * i + 1, True))
b_rss = statistics.median(r for r, _ in base); g_rss = statistics.median(r for r, _ in big)
b_t = statistics.median(t for _, t in base); g_t = statistics.median(t for _, t in big)
print(f"talmo git commit, no artifact:          peak RSS median {b_rss:7.1f} MiB, {b_t:6.2f} s over {runs} runs")
print(f"talmo git commit, {mib} MiB sparse artifact: peak RSS median {g_rss:7.1f} MiB, {g_t:6.2f} s over {runs} runs")
print(f"added by the artifact: {g_rss - b_rss:.1f} MiB, {g_t - b_t:.2f} s "
      f"(goal: under 150 MB in all: {'met' if g_rss * 1.048576 < 150 else 'NOT met'})")
PY
