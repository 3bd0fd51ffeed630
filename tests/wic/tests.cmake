# Tests of the bundled import filter, added to the one test binary (Windows only). The build
# places the plug-in in tests/wic beside the binary and makes its pictures with ImageMagick in
# tests/wic/fixtures.
set(velmira_wic_fixtures ${CMAKE_BINARY_DIR}/tests/wic/fixtures)
add_custom_command(
  OUTPUT ${velmira_wic_fixtures}/stamp
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.sh ${velmira_wic_fixtures}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.sh
  COMMENT "Making the import filter's test pictures with ImageMagick"
  VERBATIM)
add_custom_target(velmira_wic_fixtures DEPENDS ${velmira_wic_fixtures}/stamp)
target_sources(velmira_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WicTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WicPluginTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WicPhotoReadersTest.cpp
)
target_include_directories(velmira_tests PRIVATE ${CMAKE_SOURCE_DIR}/plugins/wic)
target_link_libraries(velmira_tests PRIVATE ole32 psapi)
add_dependencies(velmira_tests velmira_wic velmira_wic_fixtures)
