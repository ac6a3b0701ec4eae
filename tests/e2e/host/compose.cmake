# The composition node types (vlan, tee, etf) in a real ngd with the
# tallix module, driven by name from ngctl. Included by this folder's
# CMakeLists.txt.
if(TARGET tallix_test_support AND TARGET ng_vlan AND TARGET ng_tee AND TARGET ng_etf)
  add_executable(compose_test ${CMAKE_CURRENT_LIST_DIR}/compose_test.cc)
  target_link_libraries(compose_test PRIVATE GTest::gtest_main Threads::Threads)
  tallix_host_test(compose_test DEPENDS ng_vlan ng_tee ng_etf)
  target_compile_definitions(compose_test PRIVATE DIST_DIR="${PROJECT_SOURCE_DIR}/dist")
  gtest_discover_tests(compose_test TEST_PREFIX "traffic." PROPERTIES TIMEOUT 180)
endif()
