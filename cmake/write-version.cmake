# Writes the version of the sources into a header, run by the build (cmake -P) before anything
# that reads it is compiled:
#   a tag vX.Y.Z on the checked-out commit   X.Y.Z
#   any other commit                         0.0.0-dev+SHORTHASH
#   sources that are not a git checkout      0.0.0-dev
# VELMIRA_VERSION, when not empty, is taken instead (a source archive names its own version).
# The header is rewritten only when the version changes, so that nothing rebuilds otherwise.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=.../Version.h [-DVELMIRA_VERSION=X.Y.Z[-...]] -P write-version.cmake

# Explorer shows four 16-bit numbers beside the text of the version.
set(kMaxVersionNumber 65535)

function(velmira_git_version out)
  set(${out} "0.0.0-dev" PARENT_SCOPE)
  find_program(git_program git)
  if(NOT git_program)
    return()
  endif()
  # Only the sources' own checkout counts: an unpacked archive that lies inside some other
  # checkout must not take that one's commit.
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed)
    return()
  endif()
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(NOT top STREQUAL source)
    return()
  endif()
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} describe --tags --exact-match --match "v[0-9]*" HEAD
                  OUTPUT_VARIABLE tag RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND tag MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE hash RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND hash MATCHES "^[0-9a-f]+$")
    set(${out} "0.0.0-dev+${hash}" PARENT_SCOPE)
  endif()
endfunction()

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "write-version.cmake: give SOURCE_DIR and OUTPUT")
endif()
if(VELMIRA_VERSION)
  set(version "${VELMIRA_VERSION}")
else()
  velmira_git_version(version)
endif()
# The text goes into C strings and file names: digits, letters and . + - only.
if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)([-+][0-9A-Za-z.+-]*)?$")
  message(FATAL_ERROR "write-version.cmake: '${version}' is no version of the form X.Y.Z[-suffix]")
endif()
set(numbers "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
foreach(n ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  if(n GREATER kMaxVersionNumber)
    message(FATAL_ERROR "write-version.cmake: '${version}': each number must be at most ${kMaxVersionNumber}")
  endif()
endforeach()
# A version with a suffix (0.0.0-dev+hash, 1.2.0-rc1) is marked as a pre-release.
if(CMAKE_MATCH_4)
  set(flags "VS_FF_PRERELEASE")
else()
  set(flags "0")
endif()

set(content "// Written by the build (cmake/write-version.cmake): the version of these sources.
#ifndef VELMIRA_VERSION_H
#define VELMIRA_VERSION_H
#define VELMIRA_VERSION \"${version}\"
#define VELMIRA_VERSION_NUMBERS ${numbers}
#define VELMIRA_VERSION_FLAGS ${flags}
#endif
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
