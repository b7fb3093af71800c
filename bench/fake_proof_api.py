# The fake proof API the commit benchmarks run against, on 127.0.0.1: accepts every object and
# proof, answers "certified" with a final receipt, and serves the proof ledger through
# `git http-backend`. Usage: python3 fake_proof_api.py <ledger dir> <port file>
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
