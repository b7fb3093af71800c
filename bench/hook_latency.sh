#!/usr/bin/env bash
# Cost of one guarded tool call: median wall time of `talmo hook claude-code` answering a Bash
# PreToolUse event, against /bin/true fed the same standard input, measured in the same run.
#
# 1. Without a session: the project holds a local guard rule file and no policy engine listens
#    (the address is a closed loopback port), so the answer is the fail-closed denial.
#    Goal: under 15 ms above /bin/true.
# 2. With an active session: a policy engine on 127.0.0.1 (a small Python server, answering in
#    well under a millisecond) allows the command, and the hook records its decision into the
#    session. Measured with the session's start event only and again with 10,000 more events
#    (decisions written by a helper below in the exact form the program writes, so the chain's
#    last line verifies, with the session's head in the user's state directory, which every
#    recording advances), then 32 hooks started at once. Goals: under 15 ms above /bin/true at
#    both sizes, the 10,000-event figure within 1.3x of the empty one, and 32 parallel hooks
#    finishing within 3x of one hook's time per call.
# Usage: bench/hook_latency.sh [path/to/talmo] [runs]   (default build/release/talmo, 100 runs)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
talmo="${1:-$here/build/release/talmo}"
runs="${2:-100}"
[[ -x "$talmo" ]] || { echo "no executable at $talmo (build it first: scripts/run.sh version)" >&2; exit 1; }
talmo="$(realpath "$talmo")"

# A private HOME and project so the run neither reads nor writes the user's files.
scratch="$(mktemp -d)"
engine_pid=""
cleanup() {
  [[ -n "$engine_pid" ]] && kill "$engine_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/xdg"
mkdir -p "$HOME" "$scratch/project/.talmo/policy"
cd "$scratch/project"
printf '{\n  "rules": [\n    {\n      "id": "no-rm",\n      "action_pattern": "rm\\\\s+-rf",\n      "decision": "deny"\n    }\n  ]\n}' \
  >.talmo/policy/local-guardrail.json

# The policy engine: allows every action. Prints its port once it listens.
python3 -u - >"$scratch/engine.port" <<'PY' &
import http.server, sys
class Engine(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'{"allowed":true,"reason":"bench allow"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Engine)
print(server.server_address[1])
server.serve_forever()
PY
engine_pid=$!
for _ in $(seq 100); do [[ -s "$scratch/engine.port" ]] && break; sleep 0.05; done
engine_port="$(cat "$scratch/engine.port")"

python3 - "$talmo" "$runs" "$scratch/project" "$engine_port" <<'PY'
import concurrent.futures, hashlib, json, os, socket, statistics, subprocess, sys, time
talmo, runs, project, engine_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def median_ms(argv, event):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, input=event, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        samples.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(samples)

def compare(label, hook, event, rounds=5):
    # Interleave the two measurements so machine load affects both alike.
    base, prog = [], []
    for _ in range(rounds):
        base.append(median_ms(["/bin/true"], event))
        prog.append(median_ms(hook, event))
    b, p = statistics.median(base), statistics.median(prog)
    print(f"{label}")
    print(f"  /bin/true              median {b:7.3f} ms")
    print(f"  talmo hook claude-code median {p:7.3f} ms")
    print(f"  difference             {p - b:7.3f} ms (goal < 15 ms), ratio {p / b:5.2f}x")
    return b, p

# 1. No session, no engine.
s = socket.socket(); s.bind(("127.0.0.1", 0)); closed = s.getsockname()[1]; s.close()
deny_event = (b'{"session_id":"bench","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",'
              b'"tool_input":{"command":"rm -rf build","description":"clean"}}')
hook = [talmo, "hook", "claude-code", "--server-url", f"http://127.0.0.1:{closed}"]
out = subprocess.run(hook, input=deny_event, capture_output=True, check=True).stdout
assert b'"permissionDecision":"deny"' in out, out
compare("without a session (fail-closed denial)", hook, deny_event)

# 2. An active session written in the program's own formats.
session_id = "session_20250101T000000Z_0badcafe"
root = os.path.join(project, ".talmo", "sessions", session_id)
for sub in ("events", "proofs", "artifacts"):
    os.makedirs(os.path.join(root, sub), exist_ok=True)
def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()
def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
policy = {"mode": "deny-by-default", "allowed_command_prefixes": ["git ", "go ", "talmo "],
          "allow_network": False, "allow_secrets": False}
policy_hash = digest(compact(policy).encode())
with open(os.path.join(root, "policy.json"), "w") as f:
    json.dump(dict(hash=policy_hash, **policy), f, indent=2)
with open(os.path.join(root, "session.json"), "w") as f:
    json.dump({"schema_version": "vuz.bundle.v1", "session_id": session_id, "vuz_id": "bench",
               "user_id": "bench", "project_id": "bench", "started_at": "2025-01-01T00:00:00Z",
               "completed_at": "", "workspace_base_hash": digest(b""), "workspace_final_hash": "",
               "policy_hash": policy_hash, "tool_runs": None, "permission_decisions": None,
               "artifacts": None, "memvid_refs": None, "eventlog_root": "", "artifact_merkle_root": ""},
              f, indent=2)
with open(os.path.join(root, "manifest.json"), "w") as f:
    f.write("{}")
log_path = os.path.join(root, "events", "eventlog.jsonl")
chain_path = os.path.join(root, "events", "eventlog.hashchain")
decisions_path = os.path.join(root, "proofs", "permission-decisions.jsonl")
state = os.path.join(os.environ["HOME"], ".local", "state", "talmo")
head_path = os.path.join(state, "sessions", session_id + ".json")
active_path = os.path.join(state, "active", hashlib.sha256(os.path.realpath(project).encode()).hexdigest())

def write_session(extra):
    """The start event and `extra` recorded decisions, each line as the program writes it."""
    log, chain, decisions = [], [], []
    prev = ""
    def add(index, etype, payload):
        nonlocal prev
        canonical = '{"index":%d,"timestamp":"2025-01-01T00:00:00Z","type":%s,"payload":%s%s}' % (
            index, compact(etype), payload, ',"prev_hash":"%s"' % prev if prev else "")
        h = digest(canonical.encode())
        log.append(canonical[:-1] + ',"hash":"%s"}\n' % h)
        chain.append(h + "\n")
        prev = h
    add(0, "session.started", compact({"workspace": project}))
    for i in range(extra):
        d = compact({"id": f"claude-code:shell_exec:gen:{i:08x}", "timestamp": "2025-01-01T00:00:00Z",
                     "event_type": "shell_exec.evaluated", "action": "approved", "input": "git status",
                     "policy_hash": policy_hash, "input_hash": digest(b"git status"), "decision_hash": "",
                     "approver_id": "claude-code", "denied": False, "kind": "decision"})
        add(i + 1, "shell_exec.evaluated", d)
        decisions.append(d + "\n")
    for path, lines in ((log_path, log), (chain_path, chain), (decisions_path, decisions)):
        with open(path, "w") as f:
            f.writelines(lines)
    os.makedirs(os.path.join(project, ".talmo"), exist_ok=True)
    with open(os.path.join(project, ".talmo", "active-session"), "w") as f:
        f.write(session_id + "\n")
    # The head and the active-session record in the user's state, as `vuz session start` and
    # every append leave them: each hook call then advances the head as it does in real use.
    folded = ""
    for line in decisions:
        folded = digest((folded + line[:-1]).encode())
    os.makedirs(os.path.dirname(head_path), mode=0o700, exist_ok=True)
    with open(head_path, "w") as f:
        json.dump({"schema_version": "talmo.session-head.v1", "session_id": session_id, "session_dir": root,
                   "event_index": extra, "chain_hash": prev, "decision_count": extra, "decisions_hash": folded,
                   "decisions_size": sum(len(line) for line in decisions)}, f, indent=2)
    os.makedirs(os.path.dirname(active_path), mode=0o700, exist_ok=True)
    with open(active_path, "w") as f:
        f.write(session_id + "\n")
    return prev

allow_event = (b'{"session_id":"bench","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",'
               b'"tool_input":{"command":"git status","description":"status"}}')
hook = [talmo, "hook", "claude-code", "--server-url", f"http://127.0.0.1:{engine_port}"]

def check_recorded(last_hash):
    """One hook call records one decision linked to the chain's last line."""
    lines_before = sum(1 for _ in open(log_path))
    out = subprocess.run(hook, input=allow_event, capture_output=True, check=True)
    assert b'"permissionDecision":"allow"' in out.stdout, out
    with open(log_path) as f:
        lines = f.readlines()
    assert len(lines) == lines_before + 1, (len(lines), lines_before)
    last = json.loads(lines[-1])
    assert last["prev_hash"] == last_hash, "the generated chain did not verify"
    with open(head_path) as f:
        head = json.load(f)
    assert head["chain_hash"] == last["hash"] and "rewound" not in head, head

figures = {}
for events in (0, 10000):
    last = write_session(events)
    check_recorded(last)
    figures[events] = compare(f"active session, {events} events before the run (engine allows)", hook, allow_event,
                              rounds=3)
print(f"10,000 events against 0 events: {figures[10000][1] / figures[0][1]:5.2f}x (goal <= 1.3x)")

# 3. 32 hooks started at once into the 10,000-event session, a few times: each call's own time.
#    The same batch without a session (nothing recorded, no lock taken) shows what 32 processes
#    starting together cost the machine by themselves.
def timed_call(_):
    t0 = time.perf_counter()
    subprocess.run(hook, input=allow_event, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) * 1000.0
def batches():
    calls, walls = [], []
    for _ in range(5):
        t0 = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            calls += list(pool.map(timed_call, range(32)))
        walls.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(calls), max(calls), statistics.median(walls)
write_session(10000)
os.remove(os.path.join(project, ".talmo", "active-session"))
os.remove(active_path)
bare = batches()
write_session(10000)
recorded = batches()
one = figures[10000][1]
with open(log_path) as f:
    n = sum(1 for _ in f)
assert n == 1 + 10000 + 5 * 32, n
# The head kept up with 32 processes appending at once: it names the log's last line.
with open(log_path) as f:
    last = json.loads(f.readlines()[-1])
with open(head_path) as f:
    head = json.load(f)
assert (head["event_index"], head["chain_hash"], head["decision_count"]) == (n - 1, last["hash"], n - 1), head
assert "rewound" not in head, head
print("32 hooks at once, 10,000-event session")
print(f"  each call              median {recorded[0]:7.3f} ms, slowest {recorded[1]:7.3f} ms, all 32 done {recorded[2]:7.3f} ms")
print(f"  without a session      median {bare[0]:7.3f} ms, slowest {bare[1]:7.3f} ms, all 32 done {bare[2]:7.3f} ms")
print(f"  one hook alone         median {one:7.3f} ms")
print(f"  call in the 32 / alone {recorded[0] / one:5.2f}x (goal <= 3x); with / without a session "
      f"{recorded[0] / bare[0]:5.2f}x")
PY
