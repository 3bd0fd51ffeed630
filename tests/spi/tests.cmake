# Plug-in host tests, added to the one test binary (Windows only). The test plug-ins are built
# first and placed beside the binary.
target_sources(velmira_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SpiTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpiTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpisTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpiHelperTest.cpp
)
target_link_libraries(velmira_tests PRIVATE velmira_spi)
target_include_directories(velmira_tests PRIVATE ${CMAKE_SOURCE_DIR}/plugins/test)
get_property(velmira_test_plugins GLOBAL PROPERTY VELMIRA_TEST_PLUGINS)
add_dependencies(velmira_tests ${velmira_test_plugins})
