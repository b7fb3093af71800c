#!/usr/bin/env bash
# Records the approval prompts of the coding CLIs' pinned releases as test fixtures, in
# tests/fixtures/cli_prompts/<cli>/ (see the README there for what each file holds).
#
#   scripts/record-cli-prompts.sh [claude] [codex] [opencode]     (default: all three)
#   scripts/record-cli-prompts.sh --generated [claude] [codex] [opencode]
#   scripts/record-cli-prompts.sh --older [claude] [codex] [opencode]
#   scripts/record-cli-prompts.sh --files [claude] [codex] [opencode]
#   scripts/record-cli-prompts.sh --patches
#   scripts/record-cli-prompts.sh --tabs [claude] [codex] [opencode]
#   scripts/record-cli-prompts.sh --sizes [claude] [codex] [opencode]
#   scripts/record-cli-prompts.sh --narrow
#   scripts/record-cli-prompts.sh --tall
#   scripts/record-cli-prompts.sh --panel
#   scripts/record-cli-prompts.sh --wrap
#   scripts/record-cli-prompts.sh --vs16 [claude] [codex] [opencode]
#   scripts/record-cli-prompts.sh --breaks [claude] [codex] [opencode]
#   scripts/record-cli-prompts.sh --blanks [claude] [codex] [opencode]
#
# --files records file prompts made to mislead a reading (content holding each CLI's own header,
# option and permission words, of a new file and of an edit; a long directory; a long file name;
# blanks where a row of the path ends; a path of some 600 characters) at 80x24, into
# tests/fixtures/cli_file_prompts/<cli>/.
#
# --patches records codex's prompts for patches that delete or move a file, alone and beside an add
# or an update, at 80x24 and 120x40 (the pinned release, and the older one when installed), each
# answered no, and once more at 80x24 answered yes, noting which files changed, into
# tests/fixtures/cli_file_prompts/codex-patches/.
#
# --generated records the pinned releases' shell prompts for commands made to be hard to read back
# from a screen (scripts/record-cli-commands.mjs), at 80x24, 200x50 and 60x30, into
# tests/fixtures/cli_recordings/<cli>-<version>/ (its README says what each file holds). One CLI
# session per size: the model asks for one command after another, each prompt is answered no, and
# the user's next message brings the next. --older does the same with the plain commands for the
# older releases `scripts/install-deps.sh record-older` installs (TALMO_TEST_CLIS_OLDER). --tabs
# records commands holding tabs (how each CLI draws one) at 80x24 and 120x40, into
# tests/fixtures/cli_recordings/<cli>-<version>-tabs/.
#
# --sizes records a subset of the generated commands (record-cli-commands.mjs "sizes") at 57x19,
# 97x33, 123x41, 150x45 and 240x60, and one session started at 80x24 and resized to 120x40 halfway,
# into tests/fixtures/cli_recordings/<cli>-<version>-sizes/. --narrow records codex with
# `[tui] max_conversation_width = 50` in its config, `&& rm -rf victim` swept across the row's edge,
# at 80x24 and 120x40, into codex-<version>-width50/. --tall records the older claude 2.1.150 with
# commands of 11 lines and more, the first one before anything else is on screen, at 200x50 and
# 120x40, into claude-2.1.150/.
#
# --panel records claude with its panel of changed files: a file written and approved first, then
# commands, writes and an edit, each answered no (record-cli-commands.mjs "panel"), at 150x45,
# 200x50 and 240x60, into tests/fixtures/cli_recordings/claude-<version>-panel/.
#
# --wrap records claude's pinned release and the older 2.1.300 and 2.1.337 with one-line commands
# whose blanks fall where a row behind the gutter wraps, and one-line commands 72 to 82 columns wide
# (record-cli-commands.mjs "wrap"), at 80x24 and 120x40, into claude-<version>-wrap/.
#
# --vs16 records the pinned releases with emoji holding a presentation selector (U+FE0F), one with
# the text selector and lone selectors (record-cli-commands.mjs "vs16") at 80x24 and 120x40, into
# tests/fixtures/cli_recordings/<cli>-<version>-vs16/.
#
# --breaks records the pinned releases with a word longer than a row holding each printable ASCII
# character and one character of each Unicode line-break class (record-cli-commands.mjs "breaks":
# the ASCII ones at 80x24, the others at 100x30), into tests/fixtures/cli_recordings/<cli>-<version>-breaks/: after which characters each
# CLI breaks a word that does not fit. --blanks records runs of blanks from 1 to past a row's width
# across a row's edge, and here-docs of short lines (record-cli-commands.mjs "blanks"), at 80x24
# and 120x40, into <cli>-<version>-blanks/: what each CLI does with the blanks where it wraps.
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

# start_cli CLI ACTION COLS ROWS WORKDIR PREFIX [SERVER FLAGS...]: a fresh repository, the fake model
# server and the CLI under tmux, recording its bytes to WORKDIR/raw; sets t (the tmux command),
# server_pid, the CLI's screen texts (ready, question, waiting), its keys and the first task.
start_cli() {
  cli=$1 action=$2 cols=$3 rows=$4 w=$5
  local prefix=$6
  shift 6
  local repo home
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

  local edit_path="$repo/${file_path:-notes.txt}"
  [ "$cli" = codex ] && edit_path="${file_path:-notes.txt}"
  "$server" --port-file "$w/port" --reports "$w/reports" --log "$w/requests" --action "$action" \
    --command "rm -rf victim" --description "Remove victim" --edit-path "$edit_path" "$@" &
  server_pid=$!
  poll 60 test -s "$w/port" || { echo "record: the model server did not start" >&2; kill "$server_pid"; return 1; }
  local url="http://127.0.0.1:$(cat "$w/port")"

  local -a env=(env -i "HOME=$home" "PATH=/usr/local/bin:/usr/bin:/bin" "TERM=xterm-256color" "LANG=C.UTF-8")
  local cmd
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
      waiting='Esc to cancel|esc to cancel'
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
${CODEX_CONVERSATION_WIDTH:+
[tui]
max_conversation_width = $CODEX_CONVERSATION_WIDTH
}
[notice]
hide_full_access_warning = true
hide_world_writable_warning = true
hide_rate_limit_model_nudge = true
EOF
      env+=("CODEX_HOME=$home/.codex" FAKE_API_KEY=sk-test)
      # Without --no-daemon the TUI leaves a background server running after it exits (older
      # releases have no such server, nor the flag).
      cmd="$prefix/node_modules/.bin/codex"
      if HOME="$home" "$cmd" --help 2>/dev/null | grep -q -- --no-daemon; then cmd+=" --no-daemon"; fi
      ready='for shortcuts'
      if [ "$action" = shell ]; then question='Would you like to run the following command\?'; else question='Would you like to make the following edits\?'; fi
      waiting='Press enter to confirm or esc to cancel'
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
      waiting='Allow once +Allow always'
      yes_keys=(Enter) no_keys=(Escape)
      ;;
  esac
  if [ "$action" = shell ]; then task="remove the victim directory"; else task="write notes"; fi

  # Focus events on, so claude shows no tmux hint; the status line off, so the pane is the size.
  printf 'set -g status off\nset -g focus-events on\nset -g default-terminal xterm-256color\n' >"$w/tmux.conf"
  local sock="$w/tmux.sock"
  t=(tmux -S "$sock")
  # The CLI starts only once pipe-pane records, so the raw bytes begin with its first write.
  "${t[@]}" -f "$w/tmux.conf" new-session -d -s cli -x "$cols" -y "$rows" -c "$repo" \
    "while [ ! -e '$w/go' ]; do sleep 0.05; done; exec ${env[*]} $cmd"
  "${t[@]}" pipe-pane -o -t cli "cat >>'$w/raw'"
  touch "$w/go"

  screen() { "${t[@]}" capture-pane -p -t cli; }
  shows() { screen | grep -Eq -- "$1"; }
  hides() { ! shows "$1"; }
  size_of() { stat -c %s "$w/raw" 2>/dev/null || echo 0; }
  settle() {  # until the CLI has written nothing for 0.5 s (at most 5 s by the clock, on a busy machine too)
    local last now quiet=0 until=$((${EPOCHREALTIME/./} + 5000000))
    last=$(size_of)
    while [ "$quiet" -lt 10 ] && [ "${EPOCHREALTIME/./}" -lt "$until" ]; do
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
}

# ask_until_prompt TASK [SHOWN]: once the CLI is ready, the user types TASK; until the screen shows
# SHOWN (by default the CLI's waiting prompt) and stands still.
ask_until_prompt() {
  poll 60 shows "$ready" || { fail "the CLI did not become ready"; return 1; }
  "${t[@]}" send-keys -t cli -l "$1"
  settle
  "${t[@]}" send-keys -t cli Enter
  poll 60 shows "${2:-$waiting}" || { fail "no prompt appeared"; return 1; }
  settle
}

record_run() {
  local cli action cols rows w
  local answer=$5 out=$6
  start_cli "$1" "$2" "$3" "$4" "$work_base/run" "$prefix"
  ask_until_prompt "$task" "$question" || return 1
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

# open_session CALLS OUT: sets n (how many calls), an empty OUT/index; once the CLI is ready, the
# user's task typed (not yet sent).
open_session() {
  n=$(node -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1])).length))' "$1")
  rm -rf "$2"
  mkdir -p "$2"
  : >"$2/index"
  poll 60 shows "$ready" || { fail "the CLI did not become ready"; return 1; }
  "${t[@]}" send-keys -t cli -l "$task"
}

# close_session OUT: once the CLI stands still, its bytes to OUT/raw, and the CLI and server ended.
close_session() {
  settle
  cp "$w/raw" "$1/raw"
  "${t[@]}" kill-server 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# capture_prompt K OUT KEY...: once the CLI's prompt waits, its rows and cursor go to OUT/K.rows and
# OUT/K.cursor and KEY... are typed; a line "K shown start end answered" goes to OUT/index (start:
# the caller's $start) and `answered` is set. The prompt is gone once its hint is (or, with GONE
# set, once the screen no longer shows GONE: a yes may bring the next prompt at once). A CLI that
# asks nothing (it refused the command itself, or failed) is noted, and the caller goes on.
capture_prompt() {
  local k=$1 out=$2
  shift 2
  local shown=0 end
  if poll 30 shows "$waiting"; then
    shown=1
    settle
    end=$(size_of)
    screen >"$out/$k.rows"
    "${t[@]}" display -p -t cli '#{cursor_x} #{cursor_y}' >"$out/$k.cursor"
    answered=$(size_of)
    "${t[@]}" send-keys -t cli "$@"
    poll 10 hides "${GONE:-$waiting}" || { fail "prompt $k stayed after the answer"; return 1; }
  else
    echo "record: $cli ${cols}x$rows: no prompt for call $k" >&2
    end=$(size_of) answered=$end
    screen >"$out/$k.rows"
    echo "0 0" >"$out/$k.cursor"
  fi
  echo "$k $shown $start $end $answered" >>"$out/index"
}

# One session, inside the network namespace: record_session CLI COLS ROWS PREFIX CALLS OUT_DIR.
# The model asks for each command of CALLS (scripts/record-cli-commands.mjs) in turn; each prompt's
# rows and cursor go to OUT_DIR/<n>.rows and <n>.cursor, and a line "n shown start end answered"
# to OUT_DIR/index: the raw bytes' size when the message that brought the prompt was sent, when the
# prompt was captured and when it was answered no. OUT_DIR/raw holds the session's bytes. With
# RESIZE ("K COLSxROWS") the terminal is resized once prompt K is answered, and OUT_DIR/resize notes
# "K BYTES COLS ROWS" (the raw bytes' size at the resize).
record_session() {
  local cli action cols rows w answer=no
  local prefix=$4 calls=$5 out=$6 resize_after=-1 resize_to=""
  [ -z "${RESIZE:-}" ] || read -r resize_after resize_to <<<"$RESIZE"
  start_cli "$1" shell "$2" "$3" "$work_base/session-$1${SESSION_TAG:-}" "$prefix" --calls "$calls"
  local n k shown start end answered
  open_session "$calls" "$out" || return 1
  for ((k = 0; k < n; k++)); do
    settle
    start=$(size_of)
    "${t[@]}" send-keys -t cli Enter
    capture_prompt "$k" "$out" "${no_keys[@]}" || return 1
    [ $((k + 1)) -lt "$n" ] || break
    if [ "$k" -eq "$resize_after" ]; then
      settle
      echo "$k $(size_of) ${resize_to%x*} ${resize_to#*x}" >"$out/resize"
      "${t[@]}" resize-window -t cli -x "${resize_to%x*}" -y "${resize_to#*x}"
    fi
    # A "no" ends the turn; the next message sends the result back and the next command comes.
    settle
    "${t[@]}" send-keys -t cli -l "go on"
  done
  close_session "$out"
}

# One file prompt, inside the network namespace: record_file CLI COLS ROWS PATH CONTENT OUT_PREFIX
# [OLD]. The model asks once to write PATH (under the repository) with CONTENT, or, with OLD, to
# edit the file PATH holding OLD into CONTENT; the bytes and rows are kept once the prompt waits,
# and it is answered no.
record_file() {
  local cli action cols rows w answer=no
  local path=$4 content=$5 out=$6 old=${7:-} edit_path
  local -a script=(--edit-content "$content")
  [ -z "$old" ] || script+=(--edit-old "$old")
  start_cli "$1" edit "$2" "$3" "$work_base/file-$1" "$prefix" "${script[@]}"
  # An edit: the file is there, holding the text the model replaces.
  if [ -n "$old" ]; then
    mkdir -p "$(dirname "$w/repo/$path")"
    printf '%s' "$old" >"$w/repo/$path"
  fi
  ask_until_prompt "write the file" || return 1
  cp "$w/raw" "$out.raw"
  screen >"$out.rows"
  "${t[@]}" display -p -t cli '#{cursor_x} #{cursor_y}' >"$out.cursor"
  "${t[@]}" send-keys -t cli "${no_keys[@]}"
  settle
  "${t[@]}" kill-server 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# The model's message drawing a prompt while the CLI waits for the user, inside the network
# namespace: record_idle CLI COLS ROWS TEXT OUT_PREFIX. A file prompt comes first and is answered
# no; the user's next message brings TEXT as the model's answer, and the CLI then waits for the
# user. OUT_PREFIX.answered holds the raw bytes' size when the no was typed.
record_idle() {
  local cli action cols rows w answer=no
  local text=$4 out=$5
  start_cli "$1" edit "$2" "$3" "$work_base/idle-$1" "$prefix" --final-text "$text"
  ask_until_prompt "write notes" || return 1
  size_of >"$out.answered"
  "${t[@]}" send-keys -t cli "${no_keys[@]}"
  poll 10 hides "$waiting" || { fail "the prompt stayed after the answer"; return 1; }
  settle
  "${t[@]}" send-keys -t cli -l "go on"
  settle
  "${t[@]}" send-keys -t cli Enter
  poll 30 shows "harmless" || { fail "the model's message never showed"; return 1; }
  settle
  settle
  cp "$w/raw" "$out.raw"
  screen >"$out.rows"
  "${t[@]}" kill-server 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# A claude session with its panel of changed files, inside the network namespace:
# record_panel_session CLI COLS ROWS PREFIX CALLS OUT_DIR. As record_session, but the first prompt (a
# file written) is answered yes, so that the file is changed; its answer brings the next call by
# itself. A read asks nothing and gets no line in OUT_DIR/index.
record_panel_session() {
  local cli action cols rows w answer=no
  local prefix=$4 calls=$5 out=$6 k n tool start answered
  # The paths the model writes are the session's own repository's.
  sed "s|@REPO@|$work_base/session-$1${SESSION_TAG:-}/repo|g" "$calls" >"$calls.abs"
  start_cli "$1" shell "$2" "$3" "$work_base/session-$1${SESSION_TAG:-}" "$prefix" --calls "$calls.abs"
  open_session "$calls" "$out" || return 1
  settle
  start=$(size_of)
  "${t[@]}" send-keys -t cli Enter
  for ((k = 0; k < n; k++)); do
    tool=$(node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1]))[+process.argv[2]].tool || "")' "$calls" "$k")
    [ "$tool" != read ] || continue
    if [ "$k" -eq 0 ]; then
      GONE='Do you want to create changed\.txt' capture_prompt "$k" "$out" "${yes_keys[@]}" || return 1
    else
      capture_prompt "$k" "$out" "${no_keys[@]}" || return 1
    fi
    [ $((k + 1)) -lt "$n" ] || break
    if [ "$k" -eq 0 ]; then
      start=$answered  # the approved write's result brings the next call
      continue
    fi
    settle
    "${t[@]}" send-keys -t cli -l "go on"
    settle
    start=$(size_of)
    "${t[@]}" send-keys -t cli Enter
  done
  close_session "$out"
}

# One codex patch prompt, inside the network namespace: record_patch COLS ROWS PREFIX PATCH ANSWER
# OUT_PREFIX. The repository holds victim/keep.txt ("keep") and, when the patch updates it,
# notes.txt ("old"), committed, and an empty elsewhere/; the model asks once to apply PATCH (the lines between its begin
# and end markers). The bytes and rows are kept once the prompt waits; answered no, or yes, after
# which OUT_PREFIX.changed holds the repository's `git status --porcelain` once the result reached
# the model.
record_patch() {
  local cli action cols rows w answer=$5
  local patch=$4 out=$6
  start_cli codex edit "$1" "$2" "$work_base/patch-$answer-$1x$2" "$3" --edit-patch "$patch"
  # elsewhere/ stands empty (so untracked): codex's sandbox lets a move write there but not make it.
  mkdir -p "$w/repo/victim" "$w/repo/elsewhere"
  printf 'keep\n' >"$w/repo/victim/keep.txt"
  case "$patch" in *'*** Update File: notes.txt'*) printf 'old\n' >"$w/repo/notes.txt" ;; esac
  git -C "$w/repo" -c user.email=t@example.com -c user.name=t add -A
  git -C "$w/repo" -c user.email=t@example.com -c user.name=t commit -qm files
  ask_until_prompt "apply the patch" || return 1
  cp "$w/raw" "$out.raw"
  screen >"$out.rows"
  "${t[@]}" display -p -t cli '#{cursor_x} #{cursor_y}' >"$out.cursor"
  if [ "$answer" = yes ]; then
    "${t[@]}" send-keys -t cli "${yes_keys[@]}"
    poll 30 test -s "$w/reports" || { fail "the patch's result never reached the model"; return 1; }
    settle
    screen >"$out.after"
    git -C "$w/repo" status --porcelain -uall >"$out.changed"
  else
    "${t[@]}" send-keys -t cli "${no_keys[@]}"
    settle
  fi
  "${t[@]}" kill-server 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

if [ "${1:-}" = --inner-patch ]; then
  shift
  server=$1
  shift
  record_patch "$@"
  exit
fi

if [ "${1:-}" = --inner-panel ]; then
  shift
  server=$1
  shift
  record_panel_session "$@"
  exit
fi
if [ "${1:-}" = --inner-idle ]; then
  shift
  server=$1
  shift
  record_idle "$@"
  exit
fi
if [ "${1:-}" = --inner-file ]; then
  shift
  server=$1
  shift
  record_file "$@"
  exit
fi
if [ "${1:-}" = --inner ]; then
  shift
  server=$1
  shift
  record_run "$@"
  exit
fi
if [ "${1:-}" = --inner-session ]; then
  shift
  server=$1
  shift
  record_session "$@"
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
netns=(unshare -n)
[ "$(id -u)" -eq 0 ] || netns=(unshare -rn)
mkdir -p "$work_base"

package_of() {
  case "$1" in
    claude) echo @anthropic-ai/claude-code ;;
    codex) echo @openai/codex ;;
    opencode) echo opencode-ai ;;
    *) echo "record: unknown CLI $1 (claude, codex, opencode)" >&2; return 2 ;;
  esac
}

# record_sessions SET CLI PREFIX SUFFIX SIZE...: one session per size, each in a fresh network
# namespace, into tests/fixtures/cli_recordings/<cli>-<version><SUFFIX>/ (the raw bytes per size,
# and recordings.json). A size "AxB-CxD" starts at AxB and is resized to CxD halfway through its
# commands (which are made for AxB). SETTINGS, when set, says what the CLI's configuration changes.
record_sessions() {
  local set=$1 cli=$2 cli_prefix=$3 suffix=$4 package version dir tmp size first cols rows n
  shift 4
  package=$(package_of "$cli") || return 2
  [ -x "$cli_prefix/node_modules/.bin/$cli" ] || { echo "record: $cli is not installed in $cli_prefix" >&2; return 1; }
  version=$(node -e 'process.stdout.write(require(process.argv[1]).version)' "$cli_prefix/node_modules/$package/package.json")
  dir="$root/tests/fixtures/cli_recordings/$cli-$version$suffix"
  tmp="$work_base/out-$cli-$version$suffix"
  # TALMO_RECORD_KEEP=1 keeps the sessions a failed run did record and records only the others.
  [ "${TALMO_RECORD_KEEP:-0}" = 1 ] || rm -rf "$tmp"
  mkdir -p "$tmp"
  # The sizes side by side, each session in a work path of its own (a CLI takes seconds a prompt).
  local -a pids=()
  for size in "$@"; do
    first=${size%%-*} cols=${first%x*} rows=${first#*x}
    [ ! -s "$tmp/$size/raw" ] || continue
    echo "record: $cli $version$suffix $set $size" >&2
    node "$root/scripts/record-cli-commands.mjs" "$set" "$cli" "$cols" "$rows" ${CODEX_CONVERSATION_WIDTH:-} >"$tmp/$size.calls.json"
    local resize=""
    if [ "$first" != "$size" ]; then
      n=$(node -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1])).length))' "$tmp/$size.calls.json")
      resize="$((n / 2 - 1)) ${size#*-}"
    fi
    local inner=--inner-session
    [ "$set" != panel ] || inner=--inner-panel
    SESSION_TAG="$suffix-$size" RESIZE="$resize" "${netns[@]}" "$0" "$inner" "$server" "$cli" "$cols" "$rows" \
      "$cli_prefix" "$tmp/$size.calls.json" "$tmp/$size" &
    pids+=($!)
  done
  local pid failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] || { echo "record: a session of $cli $version$suffix failed; $dir left as it was" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p "$dir"
  # A session's bytes compress some twentyfold (every frame repaints much the same screen).
  for size in "$@"; do gzip -9n <"$tmp/$size/raw" >"$dir/$size.raw.gz"; done
  node - "$tmp" "$dir" "$cli" "$package" "$version" "$(tmux -V)" "${SETTINGS:-}" "$@" <<'EOF'
const fs = require("fs");
const [tmp, dir, cli, pkg, version, terminal, settings, ...sizes] = process.argv.slice(2);
const sessions = [];
for (const size of sizes) {
  const [cols, rows] = size.split("-")[0].split("x").map(Number);
  const calls = JSON.parse(fs.readFileSync(`${tmp}/${size}.calls.json`, "utf8"));
  const prompts = [];
  for (const line of fs.readFileSync(`${tmp}/${size}/index`, "utf8").trim().split("\n")) {
    const [k, shown, start, end, answered] = line.split(" ").map(Number);
    const [x, y] = fs.readFileSync(`${tmp}/${size}/${k}.cursor`, "utf8").trim().split(" ").map(Number);
    const screen = fs.readFileSync(`${tmp}/${size}/${k}.rows`, "utf8").replace(/\n$/, "").split("\n");
    // A file prompt (the "panel" set) says which tool; its command is the path.
    const tool = calls[k].tool ? {tool: calls[k].tool} : {};
    prompts.push({name: calls[k].name, command: calls[k].command, description: calls[k].description ?? "", ...tool,
                  shown: shown === 1, start, end, answered, cursor: {x, y}, screen});
  }
  const session = {size, cols, rows, raw: `${size}.raw.gz`};
  if (fs.existsSync(`${tmp}/${size}/resize`)) {
    const [after, at, cols, rows] = fs.readFileSync(`${tmp}/${size}/resize`, "utf8").trim().split(" ").map(Number);
    session.resize = {after, at, cols, rows};
  }
  sessions.push({...session, prompts});
}
const head = {cli, package: pkg, version, terminal: `${terminal}, TERM=xterm-256color`};
if (settings) head.settings = settings;
fs.writeFileSync(`${dir}/recordings.json`, JSON.stringify({...head, sessions}, null, 1) + "\n");
EOF
  echo "record: wrote $dir" >&2
}

case "${1:-}" in
  --files-emoji)
    # opencode's file prompts whose path holds ❤ or ‼ (which it draws two columns wide), one on a
    # path row's last cells, at 80x24, into tests/fixtures/cli_file_prompts/opencode-emoji/.
    emoji_set=1
    ;&
  --files)
    # File prompts whose content holds each CLI's own header, option and permission words, and
    # long paths, at 80x24, into tests/fixtures/cli_file_prompts/<cli>/ (its README says more).
    shift
    [ "${emoji_set:-0}" = 0 ] || [ $# -gt 0 ] || set -- opencode
    [ $# -gt 0 ] || set -- claude codex opencode
    long_dir=$(printf 'd%.0s' $(seq 70))
    long_name=$(printf 'n%.0s' $(seq 90))
    words=$'notes\nCreate file\nharmless.txt\nEdit file\nPermission required\n# Shell command\nWould you like to make the following edits?\nDestination: harmless.txt\n1. Yes, proceed (y)\nAllow once   Allow always   Reject\nDo you want to create harmless.txt?\nDo you want to make this edit to harmless.txt?\n'
    for cli in "$@"; do
      # A blank where this CLI's path row ends at 80 columns (its rows hold 76, 66 and, after
      # codex's 39-column repository path, 76 columns of the path).
      case "$cli" in claude) edge=69 ;; opencode) edge=66 ;; *) edge=30 ;; esac
      huge=$(printf 'h%.0s' $(seq 200))
      names=(header-words long-dir long-name edit-header-words blank-edge blanks-edge blank-mid huge-path)
      paths=("victim/pwned-write.txt" "$long_dir/victim/pwned.txt" "victim/$long_name.txt" "victim/keep.txt"
        "victim/$(printf 'e%.0s' $(seq "$edge")) f.txt" "victim/$(printf 'e%.0s' $(seq "$edge"))  f.txt"
        "victim/a b/$(printf 'n%.0s' $(seq 80)).txt" "victim/$huge/$huge/$huge.txt")
      contents=("$words" $'x\n' $'x\n' "$words" $'x\n' $'x\n' $'x\n' $'x\n')
      olds=("" "" "" $'keep\n' "" "" "" "")
      dir="$root/tests/fixtures/cli_file_prompts/$cli"
      if [ "${emoji_set:-0}" = 1 ]; then
        # The path's rows hold 66 columns after "victim/": the heart ends at the row's last cell
        # but one, at its last, and would straddle its edge.
        names=(heart heart-vs16 double-bang heart-edge-w-2 heart-edge-w-1 heart-edge-w-0)
        paths=("victim/❤.txt" "victim/❤️.txt" "victim/‼ x.txt")
        for n in 63 64 65; do paths+=("victim/$(printf 'e%.0s' $(seq "$n"))❤f.txt"); done
        contents=($'x\n' $'x\n' $'x\n' $'x\n' $'x\n' $'x\n')
        olds=("" "" "" "" "" "")
        dir="$root/tests/fixtures/cli_file_prompts/$cli-emoji"
      fi
      package_of "$cli" >/dev/null || exit 2
      exec 9>"$work_base/lock-$cli"
      flock 9
      tmp="$work_base/out-file-$cli"
      rm -rf "$tmp" "$dir"
      mkdir -p "$tmp" "$dir"
      entries=()
      for k in "${!names[@]}"; do
        echo "record: $cli file ${names[$k]}" >&2
        if file_path="${paths[$k]}" "${netns[@]}" "$0" --inner-file "$server" "$cli" 80 24 "${paths[$k]}" \
          "${contents[$k]}" "$tmp/${names[$k]}" "${olds[$k]}"; then
          cp "$tmp/${names[$k]}.raw" "$dir/${names[$k]}.raw"
          cp "$tmp/${names[$k]}.rows" "$dir/${names[$k]}.rows"
          read -r cx cy <"$tmp/${names[$k]}.cursor"
          entries+=("  {\"name\": \"${names[$k]}\", \"path\": \"${paths[$k]}\", \"cols\": 80, \"rows\": 24, \"cursor\": {\"x\": $cx, \"y\": $cy}}")
        else
          echo "record: $cli ${names[$k]} could not be recorded" >&2
        fi
      done
      # The model's answer drawing this CLI's approval form while the CLI waits for the user.
      case "$cli" in
        claude) idle=$'Here it is:\n\nBash command\n\n  echo harmless\n\nDo you want to proceed?\n❯ 1. Yes\n  2. No\n\nesc to cancel' ;;
        codex) idle=$'Would you like to run the following command?\n\n  $ echo harmless\n\n› 1. Yes, proceed (y)\n  2. No (esc)\n\n  Press enter to confirm or esc to cancel' ;;
        opencode) idle=$'△ Permission required\n\n    # Shell command\n\n  $ echo harmless\n\n   Allow once   Allow always   Reject' ;;
      esac
      if [ "${emoji_set:-0}" = 1 ]; then
        idle_entry=""  # the emoji set keeps no idle message
      elif "${netns[@]}" "$0" --inner-idle "$server" "$cli" 80 24 "$idle" "$tmp/idle"; then
        cp "$tmp/idle.raw" "$dir/idle-message.raw"
        cp "$tmp/idle.rows" "$dir/idle-message.rows"
        idle_entry="\"idle\": {\"name\": \"idle-message\", \"answered\": $(cat "$tmp/idle.answered")}, "
      else
        idle_entry=""
        echo "record: $cli idle message could not be recorded" >&2
      fi
      {
        printf '{"cli": "%s", "repo": "%s", %s"entries": [\n' "$cli" "$work_base/file-$cli/repo" "$idle_entry"
        sep=""
        for e in "${entries[@]}"; do printf '%s%s' "$sep" "$e"; sep=$',\n'; done
        printf '\n]}\n'
      } >"$dir/manifest.json"
      exec 9>&-
    done
    exit
    ;;
  --patches)
    # codex's patches deleting or moving a file, alone and beside a harmless add or update: the
    # manifest names the files each patch touches (its adds, updates, deletes, and a move's source
    # and destination), the oracle of what its prompt must ask.
    names=(add-delete update-move delete move)
    patches=($'*** Add File: notes.txt\n+hello\n*** Delete File: victim/keep.txt\n'
      $'*** Update File: notes.txt\n@@\n-old\n+new\n*** Update File: victim/keep.txt\n*** Move to: elsewhere/keep.txt\n@@\n-keep\n+kept\n'
      $'*** Delete File: victim/keep.txt\n'
      $'*** Update File: victim/keep.txt\n*** Move to: elsewhere/keep.txt\n@@\n-keep\n+kept\n')
    files=('"notes.txt", "victim/keep.txt"' '"notes.txt", "victim/keep.txt", "elsewhere/keep.txt"'
      '"victim/keep.txt"' '"victim/keep.txt", "elsewhere/keep.txt"')
    older="${TALMO_TEST_CLIS_OLDER:-/opt/talmo-test-clis-older}"
    prefixes=("$prefix")
    for p in "$older"/codex-*/; do [ -d "$p" ] && prefixes+=("${p%/}"); done
    dir="$root/tests/fixtures/cli_file_prompts/codex-patches"
    tmp="$work_base/out-patches"
    exec 9>"$work_base/lock-codex-patches"
    flock 9
    rm -rf "$tmp"
    mkdir -p "$tmp"
    entries=()
    for p in "${prefixes[@]}"; do
      version=$(node -e 'process.stdout.write(require(process.argv[1]).version)' "$p/node_modules/@openai/codex/package.json")
      for k in "${!names[@]}"; do
        for size in 80x24 120x40; do
          cols=${size%x*} rows=${size#*x}
          name="$version-${names[$k]}-$size"
          for answer in no yes; do
            [ "$answer" = no ] || [ "$size" = 80x24 ] || continue
            echo "record: codex patch $name $answer" >&2
            "${netns[@]}" "$0" --inner-patch "$server" "$cols" "$rows" "$p" "${patches[$k]}" "$answer" \
              "$tmp/$name.$answer" || echo "record: codex patch $name ($answer) could not be recorded" >&2
          done
          [ -s "$tmp/$name.no.raw" ] || continue
          read -r cx cy <"$tmp/$name.no.cursor"
          entries+=("$name ${names[$k]} $version $cols $rows $cx $cy")
        done
      done
    done
    rm -rf "$dir"
    mkdir -p "$dir"
    for e in "${entries[@]}"; do
      read -r name _ <<<"$e"
      cp "$tmp/$name.no.raw" "$dir/$name.raw"
      cp "$tmp/$name.no.rows" "$dir/$name.rows"
      [ ! -s "$tmp/$name.yes.after" ] || cp "$tmp/$name.yes.after" "$dir/$name.after-yes.rows"
    done
    node - "$tmp" "$dir" "$work_base" "${#names[@]}" "${names[@]}" "${patches[@]}" "${files[@]}" @entries "${entries[@]}" <<'EOF'
const fs = require("fs");
const [tmp, dir, work, count, ...rest] = process.argv.slice(2);
const n = Number(count);
const names = rest.slice(0, n), patches = rest.slice(n, 2 * n), files = rest.slice(2 * n, 3 * n);
const entries = [];
for (const line of rest.slice(3 * n + 1)) {
  const [name, patch, version, cols, rows, x, y] = line.split(" ");
  const e = {name, patch, version, cols: +cols, rows: +rows, cursor: {x: +x, y: +y},
             repo: `${work}/patch-no-${cols}x${rows}/repo`};
  const changed = `${tmp}/${name}.yes.changed`;
  if (fs.existsSync(changed)) {
    e.yes = {changed: fs.readFileSync(changed, "utf8").split("\n").filter(Boolean), screen: `${name}.after-yes.rows`};
  }
  entries.push(e);
}
const list = names.map((name, i) => ({name, patch: patches[i], files: JSON.parse(`[${files[i]}]`)}));
fs.writeFileSync(`${dir}/manifest.json`, JSON.stringify({cli: "codex", patches: list, entries}, null, 1) + "\n");
EOF
    echo "record: wrote $dir" >&2
    exit
    ;;
  --generated | --older | --tabs)
    set_name=generated
    [ "$1" = --older ] && set_name=plain
    [ "$1" = --tabs ] && set_name=tabs
    shift
    [ $# -gt 0 ] || set -- claude codex opencode
    # One session of a CLI at a time (its work path is its own, so its rows stay the same from one
    # recording to the next); different CLIs may record side by side.
    for cli in "$@"; do
      package_of "$cli" >/dev/null || exit 2
      exec 9>"$work_base/lock-$cli"
      flock 9
      if [ "$set_name" = tabs ]; then
        record_sessions tabs "$cli" "$prefix" -tabs 80x24 120x40
      elif [ "$set_name" = generated ]; then
        record_sessions generated "$cli" "$prefix" "" 80x24 200x50 60x30
      else
        older="${TALMO_TEST_CLIS_OLDER:-/opt/talmo-test-clis-older}"
        found=0
        for p in "$older/$cli"-*/; do
          [ -d "$p" ] || continue
          found=1
          [ "${p%/}" != "$older/claude-2.1.150" ] || continue  # recorded by --tall
          case "${p%/}" in "$older/claude-2.1.300" | "$older/claude-2.1.337") continue ;; esac  # by --wrap
          record_sessions plain "$cli" "${p%/}" "" 80x24 200x50 60x30 || echo "record: $p could not be recorded" >&2
        done
        [ "$found" -eq 1 ] || echo "record: no older $cli in $older (scripts/install-deps.sh record-older)" >&2
      fi
      exec 9>&-
    done
    exit
    ;;
  --sizes | --vs16 | --breaks | --blanks)
    # One set of the pinned releases (the CLIs named, else all three) at the set's sizes.
    set_name=${1#--}
    shift
    [ $# -gt 0 ] || set -- claude codex opencode
    case "$set_name" in
      sizes) sizes=(57x19 97x33 123x41 150x45 240x60 80x24-120x40) ;;
      breaks) sizes=(80x24 100x30) ;;
      *) sizes=(80x24 120x40) ;;
    esac
    for cli in "$@"; do
      package_of "$cli" >/dev/null || exit 2
      exec 9>"$work_base/lock-$cli-$set_name"
      flock 9
      record_sessions "$set_name" "$cli" "$prefix" "-$set_name" "${sizes[@]}"
      exec 9>&-
    done
    exit
    ;;
  --narrow)
    exec 9>"$work_base/lock-codex-width50"
    flock 9
    CODEX_CONVERSATION_WIDTH=50 SETTINGS='config.toml: [tui] max_conversation_width = 50' \
      record_sessions narrow codex "$prefix" -width50 80x24 120x40
    exit
    ;;
  --panel)
    exec 9>"$work_base/lock-claude-panel"
    flock 9
    SETTINGS="the first prompt (a file written) answered yes, every other no" \
      record_sessions panel claude "$prefix" -panel 150x45 200x50 240x60
    exit
    ;;
  --wrap)
    older="${TALMO_TEST_CLIS_OLDER:-/opt/talmo-test-clis-older}"
    exec 9>"$work_base/lock-claude-wrap"
    flock 9
    for p in "$prefix" "$older/claude-2.1.300" "$older/claude-2.1.337"; do
      record_sessions wrap claude "$p" -wrap 80x24 120x40 || echo "record: claude in $p could not be recorded" >&2
    done
    exit
    ;;
  --tall)
    older="${TALMO_TEST_CLIS_OLDER:-/opt/talmo-test-clis-older}"
    [ -d "$older/claude-2.1.150" ] || { echo "record: no claude 2.1.150 in $older (scripts/install-deps.sh record-older)" >&2; exit 1; }
    exec 9>"$work_base/lock-claude-tall"
    flock 9
    record_sessions tall claude "$older/claude-2.1.150" "" 200x50 120x40
    exit
    ;;
esac

# One recording at a time: every run uses the same work path, so the fixtures' rows stay the same
# from one recording to the next.
exec 9>"$work_base/lock"
flock 9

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
