# A dual-stack link: tallix on the interface node's IPv4 hooks beside
# tallix6 on its IPv6 hooks, in a real ngd. Included by this folder's
# CMakeLists.txt.
if(TARGET tallix_test_support AND TARGET netgraph AND TARGET ng_tallix6)
  add_executable(dualstack_test ${CMAKE_CURRENT_LIST_DIR}/dualstack_test.cc)
  target_link_libraries(dualstack_test PRIVATE netgraph GTest::gtest_main Threads::Threads)
  target_include_directories(dualstack_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/platform/libnetgraph)
  tallix_host_test(dualstack_test DEPENDS ng_tallix6)
  gtest_discover_tests(dualstack_test TEST_PREFIX "traffic." PROPERTIES TIMEOUT 180)
endif()
