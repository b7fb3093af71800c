# Sourced by the commit benchmarks (with $here the checkout): a scratch home and user state, the
# fake proof API on 127.0.0.1 at $url serving the ledger under $scratch/ledger, both removed on
# exit. Sets $scratch, $api_pid and $url.
scratch="$(mktemp -d)"
trap 'kill "$api_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/xdg" XDG_DATA_HOME="$scratch/home/data"
export XDG_STATE_HOME="$scratch/home/state"
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.invalid
export TALMO_TOKEN=bench-token
mkdir -p "$HOME" "$scratch/ledger"
git init -q --bare "$scratch/ledger/proj-1.git"

# The fake proof API: accepts every object and proof, answers "certified" with a final receipt.
python3 "$here/bench/fake_proof_api.py" "$scratch/ledger" "$scratch/port" &
api_pid=$!
for _ in $(seq 100); do [[ -s "$scratch/port" ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$scratch/port")"
