# talmo_unity(TARGET): with TALMO_UNITY, the target's sources compile in batches of
# TALMO_UNITY_BATCH files per translation unit, so the headers they share are parsed once a batch.
# A source that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION on itself.
function(talmo_unity TARGET)
  if(TALMO_UNITY)
    set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TALMO_UNITY_BATCH})
  endif()
endfunction()

# talmo_package(NAME SOURCES a.cpp ... DEPS other_pkg ... LIBS third::party ...)
# Declares one package as the static library talmo_<NAME>. DEPS names other packages of ours
# (the only ones it may include); LIBS names third-party libraries it links privately.
# Headers are included as "<package>/<file>.h" from src/ (or "pellix/<package>/..." for the harness).
function(talmo_package NAME)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;LIBS;PUBLIC_LIBS" ${ARGN})
  set(target talmo_${NAME})
  if(PKG_SOURCES)
    add_library(${target} STATIC ${PKG_SOURCES})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    talmo_warnings(${target})
    talmo_unity(${target})
    if(TARGET talmo_lib_pch)
      target_precompile_headers(${target} REUSE_FROM talmo_lib_pch)
    endif()
    foreach(dep IN LISTS PKG_DEPS)
      target_link_libraries(${target} PUBLIC talmo_${dep})
    endforeach()
    target_link_libraries(${target} PRIVATE ${PKG_LIBS})
    target_link_libraries(${target} PUBLIC ${PKG_PUBLIC_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    foreach(dep IN LISTS PKG_DEPS)
      target_link_libraries(${target} INTERFACE talmo_${dep})
    endforeach()
  endif()
endfunction()

# talmo_test(NAME SOURCES a_test.cpp ... DEPS pkg ... LIBS ...)
# One GoogleTest executable, discovered by CTest. Tests run from a scratch directory.
function(talmo_test NAME)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(target ${NAME}_test)
  add_executable(${target} ${T_SOURCES})
  talmo_warnings(${target})
  talmo_unity(${target})
  if(TARGET talmo_test_pch)
    target_precompile_headers(${target} REUSE_FROM talmo_test_pch)
  endif()
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${target} PRIVATE talmo_${dep})
  endforeach()
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# talmo_pixel_sources(a.cpp ...): files that carry the image library's pixel loops compile
# optimised in the unoptimised test configuration too (the sanitizers stay on): at -O0 those loops
# were most of the test run's time. Call it in the directory that adds the files.
function(talmo_pixel_sources)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O2)
  endif()
endfunction()
