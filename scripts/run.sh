#!/usr/bin/env bash
# Builds the release binary into build/release and runs talmo with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALMO_TESTS=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target talmo >/dev/null
exec "$root/build/release/talmo" "$@"
