# The version of the build, in one place: cmake/write-version.cmake writes it into the header
# Version.h on every build (a new commit or tag needs no new configure), and from there it goes
# into velmira-cli --version and into the version resource of each Windows file.

set(VELMIRA_VERSION "" CACHE STRING
    "The version to build, for sources without their git history (empty: from git)")
set(VELMIRA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(VELMIRA_VERSION_HEADER ${VELMIRA_GENERATED_DIR}/Version.h)

add_custom_target(velmira_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${VELMIRA_VERSION_HEADER}
          -DVELMIRA_VERSION=${VELMIRA_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/write-version.cmake
  BYPRODUCTS ${VELMIRA_VERSION_HEADER}
  VERBATIM)

# What compiles against the version: the header's folder, written before the target builds.
add_library(velmira_version_header INTERFACE)
target_include_directories(velmira_version_header INTERFACE ${VELMIRA_GENERATED_DIR})
add_dependencies(velmira_version_header velmira_version)

# Gives a Windows program or library its version resource (what Explorer's Properties shows):
# product name, version, description and copyright.
function(velmira_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(FILE_TYPE VFT_APP)
  else()
    set(FILE_TYPE VFT_DLL)
  endif()
  set(TARGET ${target})
  set(DESCRIPTION "${description}")
  set(template_file ${CMAKE_SOURCE_DIR}/cmake/VersionInfo.rc.in)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template_file})
  file(READ ${template_file} template)
  string(CONFIGURE "${template}" content @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  # The file's own name is known once the target's properties are final.
  file(GENERATE OUTPUT ${rc} CONTENT "${content}")
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${VELMIRA_VERSION_HEADER})
  target_link_libraries(${target} PRIVATE velmira_version_header)
endfunction()
