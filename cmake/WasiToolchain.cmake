# Toolchain of the pod runtime module (rerori/): clang 19 for wasm32-wasi with Debian's WASI
# sysroot (wasi-libc, libc++ and libc++abi for wasm32 under /usr).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
find_program(TALMO_WASI_CXX NAMES clang++-19 REQUIRED)
set(CMAKE_CXX_COMPILER "${TALMO_WASI_CXX}")
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_FLAGS_INIT "--sysroot=/usr")
set(CMAKE_EXE_LINKER_FLAGS_INIT "--sysroot=/usr")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
