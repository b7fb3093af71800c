#!/usr/bin/env bash
# Installs the Debian packages talmo needs. Idempotent; quiet when all are present, otherwise it
# names the packages it installs and shows apt's progress (on standard error, so a caller's own
# standard output stays its own).
#
#   install-deps.sh          what building and running the program needs (scripts/run.sh)
#   install-deps.sh test     adds the test toolchain (scripts/test.sh, and so .ci/run)
#   install-deps.sh fuzz     adds what only scripts/fuzz.sh needs
#   install-deps.sh bench    adds the test toolchain and what only the benchmarks need
#   install-deps.sh record-older
#                            adds the test toolchain and older releases of the coding CLIs, each in
#                            a prefix of its own, for scripts/record-cli-prompts.sh --older (never CI)
# Several sets may be named at once.
set -euo pipefail

# Building and running the program.
packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  libcurl4-openssl-dev libssl-dev
  libfmt-dev libre2-dev libsodium-dev libargon2-dev libutf8proc-dev
  zlib1g-dev libzstd-dev libsecret-1-dev libqrencode-dev
  # The pod runtime module, built with the program and carried inside it: C++ for wasm32-wasi.
  clang-19 lld-19 wasi-libc libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32
  # Boost.Beast and Asio (headers only) for the websocket client.
  libboost1.81-dev
  # The SSH agent runner's client.
  libssh-dev
  # The certificate authorities every https request is checked against (installing without
  # recommended packages leaves a minimal image without them).
  ca-certificates
  # stb: image decoding (PNG, JPEG, GIF), resampling and encoding (headers only), for images
  # sent to models and shown in the terminal; base/image_guard keeps hostile files from it.
  libstb-dev
)

# The tests: the test framework, cpp-httplib for the stand-in servers on 127.0.0.1 (the program
# itself never links it), lld (links the test configuration's large sanitizer executables
# about three times faster), Node's WASI to run the pod module, headless Chromium to open the
# pod's HTML export, vttest for the terminal emulator's cursor-movement screens (skipped when
# missing) and tmux for the end-to-end tests of the full-screen sessions. The coding CLIs the guards
# are tested against run under tmux too, each in a network namespace of its own (iproute2 brings
# its loopback up), and codex wants bubblewrap for its sandbox (without it, it warns on screen).
# strace fails or kills the release-like binary at one chosen system call, where a test build's
# failure seam cannot reach (skipped when missing). ICU's character data gives the tests' generators
# every Unicode general category. libvterm is the reference emulator the screen copy's differential
# test compares cells with (tests only; skipped when missing).
test_packages=(libgtest-dev libgmock-dev libcpp-httplib-dev lld nodejs chromium vttest tmux iproute2 bubblewrap
  strace libicu-dev libvterm-dev)

# The fuzzing build: clang 19 with its runtime libraries (libFuzzer, ASan, UBSan) and the
# symboliser that turns a finding's stack into file and line.
fuzz_packages=(clang-19 libclang-rt-19-dev llvm)

# The benchmarks: the benchmark library (bench/vteterm also parses its capture with libvterm, from
# the test set). Never a dependency of the program.
bench_packages=(libbenchmark-dev)

# The pinned npm releases of the coding CLIs the guards are tested against, installed in one prefix
# outside the checkout (tests/support/coding_clis.h finds them there and keeps the same pins).
clis_prefix="${TALMO_TEST_CLIS:-/opt/talmo-test-clis}"
clis=("@anthropic-ai/claude-code@2.1.348" "@openai/codex@0.177.3" "opencode-ai@1.19.5")
want_clis=0

# Older releases users are likely to still run, recorded as fixtures beside the pinned ones. Each
# goes into a prefix of its own (<prefix>/<cli>-<version>) so that none replaces a pinned release.
older_prefix="${TALMO_TEST_CLIS_OLDER:-/opt/talmo-test-clis-older}"
older_clis=("claude:@anthropic-ai/claude-code@2.0.77" "claude:@anthropic-ai/claude-code@2.1.150"
  "claude:@anthropic-ai/claude-code@2.1.275" "claude:@anthropic-ai/claude-code@2.1.300"
  "claude:@anthropic-ai/claude-code@2.1.337"
  "codex:@openai/codex@0.154.0" "opencode:opencode-ai@1.14.48" "opencode:opencode-ai@1.18.33")
want_older=0

for set in "$@"; do
  case "$set" in
    test) packages+=("${test_packages[@]}"); want_clis=1 ;;
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    bench) packages+=("${test_packages[@]}" "${bench_packages[@]}"); want_clis=1 ;;
    record-older) packages+=("${test_packages[@]}"); want_clis=1 want_older=1 ;;
    *) echo "install-deps: unknown set '$set' (test, fuzz, bench, record-older)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
  $sudo apt-get update >&2
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >&2
  echo "install-deps: done" >&2
fi

# The version a package in the prefix has, from its package.json ("" when absent).
cli_version() {
  local manifest="$clis_prefix/node_modules/$1/package.json"
  [ -f "$manifest" ] || return 0
  node -e 'process.stdout.write(String(require(process.argv[1]).version || ""))' "$manifest" 2>/dev/null || true
}

if [ "$want_clis" -eq 1 ]; then
  stale=()
  for pkg in "${clis[@]}"; do
    name="${pkg%@*}" version="${pkg##*@}"
    [ "$(cli_version "$name")" = "$version" ] || stale+=("$pkg")
  done
  if [ ${#stale[@]} -gt 0 ]; then
    if ! command -v npm >/dev/null; then
      # Debian's nodejs comes without npm; a nodejs from elsewhere may carry its own.
      $sudo apt-get install -y --no-install-recommends npm >&2
    fi
    echo "install-deps: installing the coding CLIs into $clis_prefix: ${stale[*]}" >&2
    $sudo mkdir -p "$clis_prefix"
    # All three at once and exact, so the prefix's package.json pins them; their install scripts
    # put the native binaries in place, and nothing is fetched when they run.
    $sudo npm install --prefix "$clis_prefix" --save-exact --no-audit --no-fund --loglevel=error \
      "${clis[@]}" >&2
    for pkg in "${clis[@]}"; do
      name="${pkg%@*}" version="${pkg##*@}"
      if [ "$(cli_version "$name")" != "$version" ]; then
        echo "install-deps: $name is not at $version in $clis_prefix" >&2
        exit 1
      fi
    done
    echo "install-deps: done" >&2
  fi
fi

if [ "$want_older" -eq 1 ]; then
  command -v npm >/dev/null || $sudo apt-get install -y --no-install-recommends npm >&2
  failed=()
  for entry in "${older_clis[@]}"; do
    cli="${entry%%:*}" pkg="${entry#*:}"
    name="${pkg%@*}" version="${pkg##*@}"
    dir="$older_prefix/$cli-$version"
    manifest="$dir/node_modules/$name/package.json"
    if [ -f "$manifest" ] && [ "$(node -e 'process.stdout.write(String(require(process.argv[1]).version))' "$manifest")" = "$version" ]; then
      continue
    fi
    echo "install-deps: installing $pkg into $dir" >&2
    $sudo mkdir -p "$dir"
    # One release that no longer installs is reported and the others still go in.
    if ! $sudo npm install --prefix "$dir" --save-exact --no-audit --no-fund --loglevel=error "$pkg" >&2; then
      failed+=("$pkg")
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "install-deps: could not install ${failed[*]}" >&2
    exit 1
  fi
fi
