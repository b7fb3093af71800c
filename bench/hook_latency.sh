#!/usr/bin/env bash
# Cost of one guarded tool call: median wall time of `talmo hook claude-code` answering a Bash
# PreToolUse event, against /bin/true fed the same standard input, measured in the same run. The
# project holds a local guard rule file; no policy engine listens (the address is a closed
# loopback port), so the answer is the fail-closed denial. Goal: under 15 ms above /bin/true.
# Usage: bench/hook_latency.sh [path/to/talmo] [runs]   (default build/release/talmo, 100 runs)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
talmo="${1:-$here/build/release/talmo}"
runs="${2:-100}"
[[ -x "$talmo" ]] || { echo "no executable at $talmo (build it first: scripts/run.sh version)" >&2; exit 1; }
talmo="$(realpath "$talmo")"

# A private HOME and project so the run neither reads nor writes the user's files.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/xdg"
mkdir -p "$HOME" "$scratch/project/.talmo/policy"
cd "$scratch/project"
printf '{\n  "rules": [\n    {\n      "id": "no-rm",\n      "action_pattern": "rm\\\\s+-rf",\n      "decision": "deny"\n    }\n  ]\n}' \
  >.talmo/policy/local-guardrail.json

python3 - "$talmo" "$runs" <<'PY'
import socket, statistics, subprocess, sys, time
talmo, runs = sys.argv[1], int(sys.argv[2])
# A loopback port nothing listens on: bound once to learn a free number, then closed.
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
event = (b'{"session_id":"bench","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",'
         b'"tool_input":{"command":"rm -rf build","description":"clean"}}')
hook = [talmo, "hook", "claude-code", "--server-url", f"http://127.0.0.1:{port}"]
# Warm up once, and check the answer is the hook's.
out = subprocess.run(hook, input=event, capture_output=True, check=True).stdout
assert b'"permissionDecision":"deny"' in out, out
def median_ms(argv):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, input=event, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        samples.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(samples)
# Interleave the two measurements so machine load affects both alike.
base, prog = [], []
for _ in range(5):
    base.append(median_ms(["/bin/true"]))
    prog.append(median_ms(hook))
b, p = statistics.median(base), statistics.median(prog)
print(f"/bin/true              median {b:7.3f} ms")
print(f"talmo hook claude-code median {p:7.3f} ms")
print(f"difference             {p - b:7.3f} ms (goal < 15 ms), ratio {p / b:5.2f}x")
PY
