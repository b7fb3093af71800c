#!/usr/bin/env bash
# Builds the release binary into build/release and runs talmo with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
(cd "$root" && cmake --preset release >/dev/null)
cmake --build "$root/build/release" -j "$(nproc)" --target talmo >/dev/null
exec "$root/build/release/talmo" "$@"
