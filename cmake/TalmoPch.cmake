# Shared precompiled headers: the standard and third-party headers nearly every translation unit
# parses are compiled once per configuration, and every package (talmo_lib_pch) or test
# executable (talmo_test_pch) reuses them. Only headers that rarely change belong here: a change
# rebuilds every user.
set(TALMO_PCH_STD
  <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp>)

function(talmo_pch_target NAME)
  cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
  add_library(${NAME} OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp")
  talmo_warnings(${NAME})
  target_link_libraries(${NAME} PRIVATE ${P_LIBS})
  target_precompile_headers(${NAME} PRIVATE ${P_HEADERS})
endfunction()

if(TALMO_PCH)
  talmo_pch_target(talmo_lib_pch HEADERS ${TALMO_PCH_STD} LIBS nlohmann_json::nlohmann_json)
  if(TALMO_TESTS)
    talmo_pch_target(talmo_test_pch HEADERS ${TALMO_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>
                     LIBS nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  endif()
endif()
