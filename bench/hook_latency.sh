#!/usr/bin/env bash
# Cost of one guarded tool call: median wall time of `talmo hook claude-code` answering a Bash
# PreToolUse event, against /bin/true fed the same standard input, measured in the same run.
#
# 1. Without a session: no policy engine listens (the address is a closed loopback port), so the
#    answer is the fail-closed denial. Goal: under 15 ms above /bin/true.
# 2. With an active session, started by `talmo vuz session start` as a user starts one (a
#    repository bound with `talmo project init` to a fake proof API on 127.0.0.1, which also
#    serves as the policy engine and allows every command): each call marks itself in the
#    session's head, appends its event and decision and writes the head before and after the
#    append. Measured with the session's start event only, at 1,000 and at 10,000 events; the
#    events in between are recorded by the hook itself (one call after another, not timed: hooks
#    started side by side can lose a record, see part 3).
#    Then 32 hooks started at once into the 10,000-event session, beside the same 32 in a
#    repository without a session; a record that side-by-side calls lost is reported (the head
#    then denies every later action). Goals: under 15 ms above /bin/true at every size, 10,000
#    events within 1.3x of the empty session, and 32 parallel hooks within 3x of one hook's time.
# The head writes one call makes are counted with strace when it is installed.
# Usage: bench/hook_latency.sh [path/to/talmo] [runs]   (default build/release/talmo, 100 runs)
# HOOK_FILL_JOBS (default 1) sets how many hooks record the filler events at once.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
talmo="${1:-$here/build/release/talmo}"
runs="${2:-100}"
[[ -x "$talmo" ]] || { echo "no executable at $talmo (build it first: scripts/run.sh version)" >&2; exit 1; }
talmo="$(realpath "$talmo")"

# A private HOME, state directory and projects so the run neither reads nor writes the user's files.
scratch="$(mktemp -d)"
api_pid=""
cleanup() {
  [[ -n "$api_pid" ]] && kill "$api_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/xdg" XDG_DATA_HOME="$scratch/home/data"
export XDG_STATE_HOME="$scratch/home/state"
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.invalid
export TALMO_TOKEN=bench-token
mkdir -p "$HOME"

# The fake proof API and policy engine: names the principal, allows every action. Writes its
# port once it listens.
python3 - "$scratch/port" <<'PY' &
import http.server, json, sys
class Api(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def send(self, code, obj):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/api/auth/me":
            return self.send(200, {"user_id": "user-1"})
        self.send(404, {"error": "not found"})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path.startswith("/api/guardrail/policies/") and self.path.endswith("/evaluate"):
            return self.send(200, {"allowed": True, "reason": "bench allow"})
        self.send(404, {"error": "not found"})
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
api_pid=$!
for _ in $(seq 100); do [[ -s "$scratch/port" ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$scratch/port")"

# The supervised repository with its session, and a plain one beside it.
for d in project plain; do
  mkdir -p "$scratch/$d"
  (cd "$scratch/$d" && git init -q && echo 0 >f && git add f && git commit -q -m init)
done
cd "$scratch/project"
"$talmo" project init --project proj-1 --gateway "$url" >/dev/null
session="$("$talmo" vuz session start | sed -n 's/^session started: //p')"
[[ -n "$session" ]] || { echo "vuz session start named no session" >&2; exit 1; }

python3 - "$talmo" "$runs" "$scratch" "$url" "$session" <<'PY'
import concurrent.futures, json, os, shutil, socket, statistics, subprocess, sys, time
talmo, runs, scratch, url, session = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
project, plain = os.path.join(scratch, "project"), os.path.join(scratch, "plain")
fill_jobs = int(os.environ.get("HOOK_FILL_JOBS", "1"))
log_path = os.path.join(project, ".talmo", "sessions", session, "events", "eventlog.jsonl")
head_path = os.path.join(os.environ["XDG_STATE_HOME"], "talmo", "sessions", session + ".json")

def median_ms(argv, event, cwd):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, input=event, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        samples.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(samples)

def compare(label, hook, event, cwd, rounds=5):
    # Interleave the two measurements so machine load affects both alike.
    base, prog = [], []
    for _ in range(rounds):
        base.append(median_ms(["/bin/true"], event, cwd))
        prog.append(median_ms(hook, event, cwd))
    b, p = statistics.median(base), statistics.median(prog)
    print(label)
    print(f"  /bin/true              median {b:7.3f} ms")
    print(f"  talmo hook claude-code median {p:7.3f} ms")
    print(f"  difference             {p - b:7.3f} ms (goal < 15 ms), ratio {p / b:5.2f}x", flush=True)
    return b, p

def load():
    return "load %.1f %.1f %.1f" % os.getloadavg()

print(f"talmo hook latency, {runs} runs a median; {load()}; {os.cpu_count()} cores", flush=True)

# 1. No session, no engine.
s = socket.socket(); s.bind(("127.0.0.1", 0)); closed = s.getsockname()[1]; s.close()
deny_event = (b'{"session_id":"bench","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",'
              b'"tool_input":{"command":"rm -rf build","description":"clean"}}')
hook = [talmo, "hook", "claude-code", "--server-url", f"http://127.0.0.1:{closed}"]
out = subprocess.run(hook, input=deny_event, cwd=plain, capture_output=True, check=True).stdout
assert b'"permissionDecision":"deny"' in out, out
compare("without a session (fail-closed denial)", hook, deny_event, plain)

# 2. The session `vuz session start` began.
allow_event = (b'{"session_id":"bench","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",'
               b'"tool_input":{"command":"git status","description":"status"}}')
hook = [talmo, "hook", "claude-code", "--server-url", url]

def events():
    with open(log_path) as f:
        return sum(1 for _ in f)

def head():
    with open(head_path) as f:
        return json.load(f)

def check_whole():
    """The head names the log's last event, holds every decision, and nothing is left in flight."""
    with open(log_path) as f:
        lines = f.readlines()
    last, h = json.loads(lines[-1]), head()
    assert (h["event_index"], h["chain_hash"]) == (len(lines) - 1, last["hash"]), (h, len(lines))
    for key in ("rewound", "lost_records", "pending", "calls", "rewriting"):
        assert key not in h, (key, h)
    status = subprocess.run([talmo, "vuz", "session", "status"], cwd=project, capture_output=True)
    assert status.returncode == 0 and b"warning" not in status.stderr, status

def check_recorded():
    """One hook call allows and records one event."""
    before = events()
    out = subprocess.run(hook, input=allow_event, cwd=project, capture_output=True, check=True)
    assert b'"permissionDecision":"allow"' in out.stdout, out
    assert events() == before + 1, (events(), before)
    check_whole()

def head_writes():
    """Renames onto the head file one call makes (each head write is a replace by rename)."""
    if shutil.which("strace") is None:
        return None
    trace = os.path.join(scratch, "strace.out")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=rename,renameat,renameat2", "-o", trace] + hook,
                   input=allow_event, cwd=project, capture_output=True, check=True)
    with open(trace) as f:
        return sum(1 for line in f if (session + '.json"') in line.split(",", 2)[-1] and line.rstrip().endswith("= 0"))

def hook_call(_, must_allow=True):
    t0 = time.perf_counter()
    out = subprocess.run(hook, input=allow_event, cwd=cwd_for_calls, capture_output=True, check=True)
    assert not must_allow or b'"permissionDecision":"allow"' in out.stdout, out
    return (time.perf_counter() - t0) * 1000.0

def fill(target):
    """Records events through the hook until the session holds `target` events."""
    global cwd_for_calls
    cwd_for_calls = project
    missing = target - events()
    if missing <= 0:
        return
    t0 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(fill_jobs) as pool:
        list(pool.map(hook_call, range(missing)))
    print(f"  (recorded {missing} events through the hook, {fill_jobs} at a time, in "
          f"{time.perf_counter() - t0:.0f} s; {load()})", flush=True)

check_recorded()
writes = head_writes()
check_whole()
if writes is not None:
    print(f"one recorded call writes the session's head {writes} times", flush=True)

figures = {}
for target in (0, 1000, 10000):
    fill(target)
    n = events()
    figures[target] = compare(f"active session, {n:,} events before the run (engine allows; {load()})",
                              hook, allow_event, project, rounds=3)
    check_whole()
for target in (1000, 10000):
    print(f"{target:,} events against ~0 events: {figures[target][1] / figures[0][1]:5.2f}x (goal <= 1.3x)")

# 3. 32 hooks started at once into the 10,000-event session, a few times: each call's own time.
#    The same batch in the repository without a session (nothing recorded, no lock taken) shows
#    what 32 processes starting together cost the machine by themselves.
def batches(cwd):
    global cwd_for_calls
    cwd_for_calls = cwd
    calls, walls = [], []
    for _ in range(5):
        t0 = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            calls += list(pool.map(lambda i: hook_call(i, False), range(32)))
        walls.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(calls), max(calls), statistics.median(walls)
bare = batches(plain)
before = events()
recorded = batches(project)
h = head()
if h.get("lost_records"):
    print(f"32 hooks at once: the head noted {h['lost_records']} lost record(s), the first: {h['first_lost']}; "
          "every call after it was denied")
else:
    assert events() == before + 5 * 32, (events(), before)
    check_whole()
one = figures[10000][1]
print(f"32 hooks at once, 10,000-event session ({load()})")
print(f"  each call              median {recorded[0]:7.3f} ms, slowest {recorded[1]:7.3f} ms, all 32 done {recorded[2]:7.3f} ms")
print(f"  without a session      median {bare[0]:7.3f} ms, slowest {bare[1]:7.3f} ms, all 32 done {bare[2]:7.3f} ms")
print(f"  one hook alone         median {one:7.3f} ms")
print(f"  call in the 32 / alone {recorded[0] / one:5.2f}x (goal <= 3x); with / without a session "
      f"{recorded[0] / bare[0]:5.2f}x")
PY
