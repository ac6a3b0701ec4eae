# Owner tests: ngd in a network namespace of the test's own, tallix nodes
# on an interface, TCP and UDP sockets of several users. Root only (they
# skip otherwise). Included by this folder's CMakeLists.txt.
if(TARGET tallix_test_support AND TARGET ng_tallix AND TARGET netgraph)
  add_executable(owner_test ${CMAKE_CURRENT_LIST_DIR}/owner_test.cc)
  target_link_libraries(owner_test PRIVATE netgraph GTest::gtest_main Threads::Threads)
  target_include_directories(owner_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/platform/libnetgraph)
  target_compile_definitions(owner_test PRIVATE
    TALLIX_OWNER_EVENTS_BUILT=$<BOOL:${TALLIX_OWNER_EVENTS_BUILT}>)
  tallix_host_test(owner_test)
  gtest_discover_tests(owner_test TEST_PREFIX "owner." PROPERTIES TIMEOUT 120)
endif()
