# Script mode: builds the pod module again from nothing in WORK_DIR (another path, no compiler
# cache) and fails unless the bytes equal EXPECTED, the module the main build carries.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/rerori" -B "${WORK_DIR}" -G Ninja
          "-DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/WasiToolchain.cmake" -DCMAKE_BUILD_TYPE=Release
          "-DTALMO_SOURCE_DIR=${SOURCE_DIR}" "-DTALMO_GENERATED_DIR=${GENERATED_DIR}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the second build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the second build failed")
endif()
file(SHA256 "${WORK_DIR}/rerori.wasm" second)
file(SHA256 "${EXPECTED}" first)
if(NOT second STREQUAL first)
  message(FATAL_ERROR "the pod module is not reproducible: ${first} vs ${second}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "same bytes twice: ${first}")
