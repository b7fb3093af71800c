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

scratch="$(mktemp -d)"
trap 'kill "$api_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/xdg" XDG_DATA_HOME="$scratch/home/data"
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.invalid
export TALMO_TOKEN=bench-token
mkdir -p "$HOME" "$scratch/ledger"
git init -q --bare "$scratch/ledger/proj-1.git"

# The fake proof API: accepts every object and proof, answers "certified" with a final receipt.
python3 - "$scratch/ledger" "$scratch/port" <<'PY' &
import base64, hashlib, http.server, json, os, re, subprocess, sys
ledger, portfile = sys.argv[1], sys.argv[2]
pub = base64.b64encode(os.urandom(32)).decode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                chunk = self.rfile.read(size + 2)[:size]
                if size == 0: break
                data += chunk
            return data
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""
    def send(self, code, obj=None, ctype="application/json", raw=None):
        data = raw if raw is not None else (json.dumps(obj).encode() if obj is not None else b"")
        self.send_response(code); self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def git(self):
        path, _, query = self.path.partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=ledger, GIT_HTTP_EXPORT_ALL="1", REMOTE_USER="bench",
                   PATH_INFO=path[4:], REQUEST_METHOD=self.command, QUERY_STRING=query,
                   CONTENT_TYPE=self.headers.get("Content-Type", ""))
        out = subprocess.run(["git", "http-backend"], input=self.body(), env=env, capture_output=True).stdout
        head, _, rest = out.partition(b"\r\n\r\n")
        code, ctype = 200, "text/plain"
        for line in head.decode().split("\r\n"):
            k, _, v = line.partition(": ")
            if k == "Status": code = int(v.split()[0])
            if k == "Content-Type": ctype = v
        self.send(code, ctype=ctype, raw=rest)
    def do_GET(self):
        p = self.path
        if p.startswith("/git/"): return self.git()
        if p == "/api/auth/me": return self.send(200, {"user_id": "user-1"})
        if p == "/api/v1/talmo/validator-key":
            return self.send(200, {"key_id": "v1", "algorithm": "x25519", "public_key": pub})
        if "/operations/" in p: return self.send(200, {"operation_id": "op-1", "status": "certified"})
        if "/proofs/" in p:
            return self.send(200, {"proof_root": "", "status": "certified",
                                   "chain_receipt": {"final": True, "transaction": "0x1", "height": 1}})
        self.send(404, {"error": "not found"})
    def do_HEAD(self): self.send(404)
    def do_PUT(self): self.body(); self.send(201)
    def do_POST(self):
        p = self.path
        if p.startswith("/git/"): return self.git()
        b = self.body()
        if p == "/api/v1/event-bundles/mint":
            return self.send(200, {"bundle_hash": "sha256:" + hashlib.sha256(b).hexdigest()})
        if p == "/api/v1/talmo/cas/objects/batch":
            objs = json.loads(b)["objects"]
            return self.send(200, {"missing": [{"cid": o["cid"], "method": "PUT",
                                                "path": "/api/v1/talmo/cas/objects/" + o["cid"][7:]} for o in objs]})
        if re.match(r"^/api/v1/talmo/projects/[^/]+/proofs$", p):
            return self.send(202, {"operation_id": "op-1", "status": "verifying"})
        self.send(404, {"error": "not found"})
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(portfile, "w").write(str(s.server_address[1]))
s.serve_forever()
PY
api_pid=$!
for _ in $(seq 100); do [[ -s "$scratch/port" ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$scratch/port")"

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
