# talmo_embed_resources(TARGET NAMESPACE ns FILES a.md b.md ... [BASE dir])
# Carries files inside the binary. Generates a source that defines
#   std::span<const talmo::base::Resource> ns::EmbeddedResources();
# (declared by the caller; see base/resource.h) with each file's name relative to BASE and bytes.
function(talmo_embed_resources TARGET)
  cmake_parse_arguments(R "" "NAMESPACE;BASE" "FILES" ${ARGN})
  if(NOT R_BASE)
    set(R_BASE "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_resources.cpp")
  set(abs_files)
  foreach(f IN LISTS R_FILES)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND abs_files "${abs}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${R_NAMESPACE} -DBASE=${R_BASE}
            "-DFILES=${abs_files}" -P "${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake"
    DEPENDS ${abs_files} "${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake"
    COMMENT "Embedding resources for ${TARGET}"
    VERBATIM)
  target_sources(${TARGET} PRIVATE "${out}")
endfunction()
