# The 64-bit build's plug-in helpers, placed beside each 64-bit program that hosts plug-ins and
# beside the test binary: velmira-spi64.exe, built here, and the 32-bit part, velmira-spi32.exe
# and the 32-bit test plug-ins, made by a 32-bit build of these sources in the folder spi32 (only
# those targets, see VELMIRA_HELPER_ONLY). The 32-bit test plug-ins go to "plugins32" beside the
# test binary, with a helper that lies about sizes (velmira-spi32-liar.exe).
include(ExternalProject)

set(velmira_spi32_dir ${CMAKE_BINARY_DIR}/spi32)
set(velmira_spi32_args
  -G ${CMAKE_GENERATOR}
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-i686.cmake
  -DVELMIRA_HELPER_ONLY=ON
  -DVELMIRA_BENCH=OFF
  -DVELMIRA_FUZZ=OFF
  -DVELMIRA_REPRODUCIBLE=${VELMIRA_REPRODUCIBLE}
  -DVELMIRA_VERSION=${VELMIRA_VERSION}
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE})
string(TOUPPER "${CMAKE_BUILD_TYPE}" velmira_config)
if(velmira_config)
  list(APPEND velmira_spi32_args
    "-DCMAKE_C_FLAGS_${velmira_config}=${CMAKE_C_FLAGS_${velmira_config}}"
    "-DCMAKE_CXX_FLAGS_${velmira_config}=${CMAKE_CXX_FLAGS_${velmira_config}}")
endif()

ExternalProject_Add(velmira_spi32_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${velmira_spi32_dir}
  CMAKE_ARGS ${velmira_spi32_args}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${velmira_spi32_dir}/src/spihelper/velmira-spi32.exe ${velmira_spi32_dir}/src/spihelper/velmira-spi32-liar.exe
  USES_TERMINAL_BUILD ON)

set(velmira_spi32_exe ${velmira_spi32_dir}/src/spihelper/velmira-spi32.exe)
set(velmira_spi32_places ${CMAKE_BINARY_DIR}/src/app ${CMAKE_BINARY_DIR}/src/cli ${CMAKE_BINARY_DIR}/tests ${CMAKE_BINARY_DIR}/bench)
set(velmira_spi32_commands)
foreach(place IN LISTS velmira_spi32_places)
  list(APPEND velmira_spi32_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${place}
                                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${velmira_spi32_exe} ${place})
endforeach()
# The release build has no tests, and its sub-build no liar.
set(velmira_spi32_test_commands)
if(NOT VELMIRA_REPRODUCIBLE)
  set(velmira_spi32_test_commands
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${velmira_spi32_dir}/test-plugins ${CMAKE_BINARY_DIR}/tests/plugins32
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${velmira_spi32_dir}/src/spihelper/velmira-spi32-liar.exe ${CMAKE_BINARY_DIR}/tests)
endif()
add_custom_target(velmira_spi32 ALL
  ${velmira_spi32_commands}
  ${velmira_spi32_test_commands}
  DEPENDS velmira_spi32_build
  VERBATIM)
foreach(target velmira velmira-cli velmira_tests)
  if(TARGET ${target})
    add_dependencies(${target} velmira_spi32)
  endif()
endforeach()

# The 64-bit helper, which runs 64-bit plug-ins, beside the same programs.
set(velmira_spi64_commands)
foreach(place IN LISTS velmira_spi32_places)
  list(APPEND velmira_spi64_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${place}
                                     COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:velmira-spi64> ${place})
endforeach()
add_custom_target(velmira_spi64 ALL ${velmira_spi64_commands} DEPENDS velmira-spi64 VERBATIM)
foreach(target velmira velmira-cli velmira_tests)
  if(TARGET ${target})
    add_dependencies(${target} velmira_spi64)
  endif()
endforeach()
