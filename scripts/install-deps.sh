#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent; quiet when all are present.
# `install-deps.sh fuzz` adds what only scripts/fuzz.sh needs, `install-deps.sh bench` what only
# the benchmarks' baselines need.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  # lld links the test configuration's large sanitizer executables about three times faster.
  lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libfmt-dev libre2-dev libsodium-dev libargon2-dev libutf8proc-dev
  zlib1g-dev libzstd-dev libsecret-1-dev libqrencode-dev
  # The pod runtime module: C++ for wasm32-wasi, and Node's WASI to run it in the tests.
  clang-19 lld-19 wasi-libc libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32
  nodejs
  # The pod's HTML export is opened in headless Chromium by its tests.
  chromium
  # Boost.Beast and Asio (headers only) for the websocket client.
  libboost1.81-dev
  # The SSH agent runner's client (and the loopback server its tests run).
  libssh-dev
  # stb: image decoding (PNG, JPEG, GIF), resampling and encoding (headers only), for images
  # sent to models and shown in the terminal; base/image_guard keeps hostile files from it.
  libstb-dev
  # vttest: the terminal emulator's test drives its cursor-movement screens through a pseudo
  # terminal (skipped when missing).
  vttest
)

# The fuzzing build: clang 19 with its runtime libraries (libFuzzer, ASan, UBSan) and the
# symboliser that turns a finding's stack into file and line.
fuzz_packages=(clang-19 libclang-rt-19-dev llvm)
if [ "${1:-}" = "fuzz" ]; then
  packages+=("${fuzz_packages[@]}")
fi

# The benchmarks' baselines: another VT emulator library that bench/vteterm parses the same
# capture with. Never a dependency of the program or its tests.
bench_packages=(libvterm-dev)
if [ "${1:-}" = "bench" ]; then
  packages+=("${bench_packages[@]}")
fi

# tmux: the end-to-end test of the harness's full-screen session runs it in a tmux pane.
packages+=(tmux)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
