#!/usr/bin/env bash
# Installs what building and running talmo needs (not the test toolchain), builds the release
# binary into build/release and runs talmo with the given arguments. The build's
# progress and any compiler errors go, whole, to standard error, so a cold build is not silent and
# talmo's own standard output stays its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
(cd "$root" && cmake --preset release >/dev/null)
cmake --build "$root/build/release" -j "$(nproc)" --target talmo >&2
exec "$root/build/release/talmo" "$@"
