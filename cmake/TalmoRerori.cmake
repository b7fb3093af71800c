# The pod runtime module (rerori/) is a WASI program built apart from talmo with clang for
# wasm32-wasi (cmake/WasiToolchain.cmake) and carried inside talmo as data.
#
# talmo_add_rerori_module()  builds it as the external project rerori_wasm and sets
#                            TALMO_RERORI_WASM to the module file in the parent scope; the
#                            caller adds the dependency on the generated Unicode tables.
# talmo_embed_blob(TARGET SYMBOL name FILE path DEPENDS ...)
#                            carries the bytes of `path` in TARGET's objects, reachable as
#                            std::string_view talmo::embedded::<name>() (see EmbedBlob.cmake).
include(ExternalProject)

function(talmo_add_rerori_module)
  find_program(TALMO_WASI_CLANG NAMES clang++-19)
  if(NOT TALMO_WASI_CLANG)
    message(FATAL_ERROR "clang++-19 is needed for the pod module (scripts/install-deps.sh installs it); "
                        "configure with -DTALMO_RERORI=OFF to build talmo without it")
  endif()
  set(bin "${PROJECT_BINARY_DIR}/rerori")
  set(launcher "")
  if(CCACHE_PROGRAM)
    set(launcher "-DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}")
  endif()
  ExternalProject_Add(rerori_wasm
    SOURCE_DIR "${PROJECT_SOURCE_DIR}/rerori"
    BINARY_DIR "${bin}"
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/WasiToolchain.cmake"
      -DCMAKE_BUILD_TYPE=Release
      "-DTALMO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "-DTALMO_GENERATED_DIR=${TALMO_GENERATED_DIR}"
      ${launcher}
    # The module's own build decides what is out of date; it is quick when nothing is.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${bin}/rerori.wasm")
  set(TALMO_RERORI_WASM "${bin}/rerori.wasm" PARENT_SCOPE)
endfunction()

function(talmo_embed_blob TARGET)
  cmake_parse_arguments(B "" "SYMBOL;FILE" "DEPENDS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${B_SYMBOL}_blob.cpp")
  set(deps ${B_DEPENDS})
  if(B_FILE)
    list(APPEND deps "${B_FILE}")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DIN=${B_FILE}" "-DOUT=${out}" "-DSYMBOL=${B_SYMBOL}"
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedBlob.cmake"
    DEPENDS ${deps} "${PROJECT_SOURCE_DIR}/cmake/EmbedBlob.cmake"
    COMMENT "Embedding ${B_SYMBOL}"
    VERBATIM)
  target_sources(${TARGET} PRIVATE "${out}")
endfunction()
