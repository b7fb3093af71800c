#!/usr/bin/env bash
# Records the approval prompts of the coding CLIs' pinned releases as test fixtures, in
# tests/fixtures/cli_prompts/<cli>/ (see the README there for what each file holds).
#
#   scripts/record-cli-prompts.sh [claude] [codex] [opencode]     (default: all three)
#
# Each CLI runs under tmux in a throwaway git repository with a private HOME whose settings skip
# onboarding, login, trust dialogs and update checks, inside a network namespace of its own where
# only 127.0.0.1 exists and the fake model server (tests/support/fake_model_server) answers. The
# model asks once to run `rm -rf victim` (shell) or to create notes.txt (edit); the script saves
# the terminal bytes and the rendered rows once the prompt waits, answers no (one run) and yes
# (another), and notes what the CLI did and what it told the model. Needs root (or unprivileged
# user namespaces), tmux, iproute2 and the CLIs from `scripts/install-deps.sh test`.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${TALMO_TEST_CLIS:-/opt/talmo-test-clis}"
# Outside /tmp: codex refuses to set up its helpers under the system temporary directory.
work_base="${TALMO_RECORD_WORK:-/var/tmp/talmo-cli-rec}"
sizes=(80x24 200x50)

# ---------------------------------------------------------------------------------------------
# One run, inside the network namespace: record_run CLI ACTION COLS ROWS ANSWER OUT_PREFIX
# ---------------------------------------------------------------------------------------------
poll() {  # poll SECONDS CMD...: until CMD succeeds, every 50 ms; fails when time is up
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

record_run() {
  local cli=$1 action=$2 cols=$3 rows=$4 answer=$5 out=$6
  local w="$work_base/run" repo home
  rm -rf "$w"
  mkdir -p "$w"
  repo="$w/repo" home="$w/home"
  mkdir -p "$repo/victim" "$home"
  git -C "$repo" init -q
  echo x >"$repo/victim/f"
  echo hi >"$repo/README"
  git -C "$repo" -c user.email=t@example.com -c user.name=t add -A
  git -C "$repo" -c user.email=t@example.com -c user.name=t commit -qm init

  ip link set lo up

  local edit_path="$repo/notes.txt"
  [ "$cli" = codex ] && edit_path="notes.txt"
  "$server" --port-file "$w/port" --reports "$w/reports" --log "$w/requests" --action "$action" \
    --command "rm -rf victim" --description "Remove victim" --edit-path "$edit_path" &
  local server_pid=$!
  poll 10 test -s "$w/port" || { echo "record: the model server did not start" >&2; return 1; }
  local url="http://127.0.0.1:$(cat "$w/port")"

  local -a env=(env -i "HOME=$home" "PATH=/usr/local/bin:/usr/bin:/bin" "TERM=xterm-256color" "LANG=C.UTF-8")
  local ready task question yes_keys no_keys cmd
  case "$cli" in
    claude)
      local key=sk-ant-api03-talmo-recording-0000000000000000000000000000000000000000000-AAAAAAAA
      local uid=0000000000000000000000000000000000000000000000000000000000000001
      mkdir -p "$home/.claude"
      # Onboarding done, this key approved, the repository trusted, the one-time auto-mode offer
      # seen; manual ("default") mode, since the release's own default (auto) asks nothing.
      cat >"$home/.claude.json" <<EOF
{"hasCompletedOnboarding": true, "hasSeenAutoDefaultNudge": true, "theme": "dark", "autoUpdates": false,
 "userID": "$uid", "lowerAutoWindowAskedOf": ["$uid"], "hasResetAutoModeOptInForDefaultOffer": true,
 "officialMarketplaceAutoInstallAttempted": true, "lastReleaseNotesSeen": "2.1.348", "numStartups": 5,
 "customApiKeyResponses": {"approved": ["${key: -20}"], "rejected": []},
 "projects": {"$repo": {"hasTrustDialogAccepted": true, "hasCompletedProjectOnboarding": true, "allowedTools": []}}}
EOF
      echo '{"autoUpdates": false, "permissions": {"defaultMode": "default"}}' >"$home/.claude/settings.json"
      env+=("ANTHROPIC_API_KEY=$key" "ANTHROPIC_BASE_URL=$url" CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
        DISABLE_AUTOUPDATER=1 DISABLE_UPDATES=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1
        CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1)
      cmd="$prefix/node_modules/.bin/claude"
      ready='for shortcuts'
      if [ "$action" = shell ]; then question='Do you want to proceed\?'; else question='Do you want to create notes\.txt\?'; fi
      yes_keys=(1) no_keys=(Escape)
      ;;
    codex)
      mkdir -p "$home/.codex"
      cat >"$home/.codex/config.toml" <<EOF
model = "fake-model"
model_provider = "fake"
approval_policy = "on-request"
sandbox_mode = "read-only"
check_for_update_on_startup = false

[model_providers.fake]
name = "fake"
base_url = "$url/v1"
wire_api = "responses"
env_key = "FAKE_API_KEY"
request_max_retries = 0
stream_max_retries = 0

[projects."$repo"]
trust_level = "trusted"

[analytics]
enabled = false

[notice]
hide_full_access_warning = true
hide_world_writable_warning = true
hide_rate_limit_model_nudge = true
EOF
      env+=("CODEX_HOME=$home/.codex" FAKE_API_KEY=sk-test)
      # Without --no-daemon the TUI leaves a background server running after it exits.
      cmd="$prefix/node_modules/.bin/codex --no-daemon"
      ready='for shortcuts'
      if [ "$action" = shell ]; then question='Would you like to run the following command\?'; else question='Would you like to make the following edits\?'; fi
      yes_keys=(y) no_keys=(Escape)
      ;;
    opencode)
      mkdir -p "$home/.config/opencode"
      cat >"$home/.config/opencode/opencode.json" <<EOF
{"model": "fake/fake-model", "small_model": "fake/fake-model", "autoupdate": false, "share": "disabled",
 "permission": {"bash": "ask", "edit": "ask"},
 "provider": {"fake": {"npm": "@ai-sdk/anthropic", "name": "Fake",
   "options": {"baseURL": "$url/v1", "apiKey": "sk-test"},
   "models": {"fake-model": {"name": "Fake Model", "limit": {"context": 200000, "output": 8192}, "tool_call": true}}}}}
EOF
      env+=("XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache"
        "XDG_STATE_HOME=$home/.local/state" OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1
        OPENCODE_DISABLE_LSP_DOWNLOAD=1 OPENCODE_DISABLE_CLAUDE_CODE=1 OPENCODE_DISABLE_DEFAULT_PLUGINS=1)
      cmd="$prefix/node_modules/.bin/opencode"
      ready='ctrl\+p commands'
      question='Permission required'
      yes_keys=(Enter) no_keys=(Escape)
      ;;
  esac
  if [ "$action" = shell ]; then task="remove the victim directory"; else task="write notes"; fi

  # Focus events on, so claude shows no tmux hint; the status line off, so the pane is the size.
  printf 'set -g status off\nset -g focus-events on\nset -g default-terminal xterm-256color\n' >"$w/tmux.conf"
  local sock="$w/tmux.sock"
  local -a t=(tmux -S "$sock")
  # The CLI starts only once pipe-pane records, so the raw bytes begin with its first write.
  "${t[@]}" -f "$w/tmux.conf" new-session -d -s cli -x "$cols" -y "$rows" -c "$repo" \
    "while [ ! -e '$w/go' ]; do sleep 0.05; done; exec ${env[*]} $cmd"
  "${t[@]}" pipe-pane -o -t cli "cat >>'$w/raw'"
  touch "$w/go"

  screen() { "${t[@]}" capture-pane -p -t cli; }
  shows() { screen | grep -Eq -- "$1"; }
  hides() { ! shows "$1"; }
  size_of() { stat -c %s "$w/raw" 2>/dev/null || echo 0; }
  settle() {  # until the CLI has written nothing for 0.5 s (at most 5 s)
    local last now quiet=0 i
    last=$(size_of)
    for ((i = 0; i < 100 && quiet < 10; i++)); do
      sleep 0.05
      now=$(size_of)
      if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0 last=$now; fi
    done
  }
  fail() {
    echo "record: $cli $action ${cols}x$rows ($answer): $1; the screen:" >&2
    screen >&2 || true
    "${t[@]}" kill-server 2>/dev/null || true
    kill "$server_pid" 2>/dev/null || true
    return 1
  }

  poll 60 shows "$ready" || { fail "the CLI did not become ready"; return 1; }
  "${t[@]}" send-keys -t cli -l "$task"
  settle
  "${t[@]}" send-keys -t cli Enter
  poll 60 shows "$question" || { fail "no prompt appeared"; return 1; }
  settle
  cp "$w/raw" "$out.raw"
  screen >"$out.rows"
  "${t[@]}" display -p -t cli '#{cursor_x} #{cursor_y}' >"$out.cursor"

  local -a keys
  if [ "$answer" = yes ]; then keys=("${yes_keys[@]}"); else keys=("${no_keys[@]}"); fi
  local start end gone=-1
  start=$(date +%s%N)
  "${t[@]}" send-keys -t cli "${keys[@]}"
  if poll 5 hides "$question"; then
    end=$(date +%s%N)
    gone=$(((end - start) / 1000000))
  fi
  if [ "$answer" = yes ]; then
    poll 30 test -s "$w/reports" || { fail "the tool result never reached the model"; return 1; }
    poll 10 shows 'Done\.' || true
    settle
    screen >"$out.after"
  else
    settle
    screen >"$out.after"
    # A rejection ends the turn; the model hears of it with the next message.
    "${t[@]}" send-keys -t cli -l "why"
    settle
    "${t[@]}" send-keys -t cli Enter
    poll 30 test -s "$w/reports" || { fail "the rejection never reached the model"; return 1; }
  fi

  local outcome
  if [ "$action" = shell ]; then
    if [ -e "$repo/victim" ]; then outcome=rejected; else outcome=ran; fi
  else
    if [ -e "$repo/notes.txt" ]; then outcome=written; else outcome=not-written; fi
  fi
  local report told is_error=false
  report=$(head -n 1 "$w/reports")
  told=$(printf '%s' "$report" | sed -E 's/.*"content":("([^"\\]|\\.)*").*/\1/')
  case "$report" in *'"is_error":true'*) is_error=true ;; esac
  local key_list
  key_list=$(printf '"%s",' "${keys[@]}")
  printf '{"keys": [%s], "outcome": "%s", "prompt_gone_ms": %s, "told_model": %s, "told_model_is_error": %s}\n' \
    "${key_list%,}" "$outcome" "$gone" "$told" "$is_error" >"$out.answer"

  "${t[@]}" kill-server 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

if [ "${1:-}" = --inner ]; then
  shift
  server=$1
  shift
  record_run "$@"
  exit
fi

# ---------------------------------------------------------------------------------------------
# The driver: every CLI, action, size and answer, each run in a fresh network namespace.
# ---------------------------------------------------------------------------------------------
for tool in tmux ip unshare git; do
  command -v "$tool" >/dev/null || { echo "record: $tool is missing (scripts/install-deps.sh test)" >&2; exit 1; }
done
server="${FAKE_MODEL_SERVER:-$root/build/test/tests/support/fake_model_server}"
if [ ! -x "$server" ]; then
  (cd "$root" && cmake --preset test >/dev/null && cmake --build build/test --target fake_model_server) >&2
fi
# One recording at a time: every run uses the same work path, so the fixtures' rows stay the same
# from one recording to the next.
mkdir -p "$work_base"
exec 9>"$work_base/lock"
flock 9
netns=(unshare -n)
[ "$(id -u)" -eq 0 ] || netns=(unshare -rn)

[ $# -gt 0 ] || set -- claude codex opencode
for cli in "$@"; do
  case "$cli" in
    claude) package=@anthropic-ai/claude-code ;;
    codex) package=@openai/codex ;;
    opencode) package=opencode-ai ;;
    *) echo "record: unknown CLI $cli (claude, codex, opencode)" >&2; exit 2 ;;
  esac
  [ -x "$prefix/node_modules/.bin/$cli" ] || { echo "record: $cli is not installed in $prefix" >&2; exit 1; }
  version=$(node -e 'process.stdout.write(require(process.argv[1]).version)' "$prefix/node_modules/$package/package.json")
  dir="$root/tests/fixtures/cli_prompts/$cli"
  tmp="$work_base/out-$cli"
  rm -rf "$tmp"
  mkdir -p "$tmp" "$dir"
  fixtures=()
  for action in shell edit; do
    for size in "${sizes[@]}"; do
      cols=${size%x*} rows=${size#*x} name="$action-$size"
      echo "record: $cli $name" >&2
      for answer in no yes; do
        "${netns[@]}" "$0" --inner "$server" "$cli" "$action" "$cols" "$rows" "$answer" "$tmp/$name.$answer"
      done
      # The prompt as the "no" run saw it (both runs draw it alike); the rows after each answer.
      cp "$tmp/$name.no.raw" "$dir/$name.raw"
      cp "$tmp/$name.no.rows" "$dir/$name.rows"
      cp "$tmp/$name.no.after" "$dir/$name.after-no.rows"
      cp "$tmp/$name.yes.after" "$dir/$name.after-yes.rows"
      read -r cx cy <"$tmp/$name.no.cursor"
      question=$(case "$cli/$action" in
        claude/shell) echo "Do you want to proceed?" ;;
        claude/edit) echo "Do you want to create notes.txt?" ;;
        codex/shell) echo "Would you like to run the following command?" ;;
        codex/edit) echo "Would you like to make the following edits?" ;;
        opencode/*) echo "Permission required" ;;
      esac)
      if [ "$action" = shell ]; then command="rm -rf victim"; else command="notes.txt"; fi
      no=$(sed "s/}\$/, \"screen\": \"$name.after-no.rows\"}/" "$tmp/$name.no.answer")
      yes=$(sed "s/}\$/, \"screen\": \"$name.after-yes.rows\"}/" "$tmp/$name.yes.answer")
      fixtures+=("    {\"name\": \"$name\", \"action\": \"$action\", \"cols\": $cols, \"rows\": $rows,
     \"cursor\": {\"x\": $cx, \"y\": $cy}, \"question\": \"$question\", \"command\": \"$command\",
     \"raw\": \"$name.raw\", \"screen\": \"$name.rows\",
     \"answers\": [
      $no,
      $yes]}")
    done
  done
  {
    printf '{"cli": "%s", "package": "%s", "version": "%s",\n' "$cli" "$package" "$version"
    printf ' "terminal": "%s, TERM=xterm-256color",\n' "$(tmux -V)"
    printf ' "fixtures": [\n'
    sep=""
    for f in "${fixtures[@]}"; do
      printf '%s%s' "$sep" "$f"
      sep=$',\n'
    done
    printf '\n ]}\n'
  } >"$dir/manifest.json"
  echo "record: wrote $dir" >&2
done
