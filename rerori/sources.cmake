# The pod module's portable sources (everything but the WASI entry), listed once for the wasm
# build and for the native unit tests.
set(RERORI_LIBRARY_SOURCES
  internal/common.cpp
  internal/files.cpp
  internal/jsonlite/json.cpp
  internal/shell/shell.cpp
  internal/tee/context.cpp
  internal/tee/p256.cpp
  internal/tee/sha256.cpp
  internal/tools/busybox.cpp
  vuz/chromadb/store.cpp
)
