# Traffic tests: interface capture and pcap replay through ngd, into the
# tests' counting node type "framecount" (a module ngd loads from a folder
# of its own). Included by this folder's CMakeLists.txt.
set(TRAFFIC_MODULE_DIR ${CMAKE_CURRENT_BINARY_DIR}/traffic_modules)
add_library(ng_framecount MODULE ${CMAKE_CURRENT_LIST_DIR}/traffic_framecount_node.cc)
target_include_directories(ng_framecount PRIVATE ${PROJECT_SOURCE_DIR}/node)
target_compile_options(ng_framecount PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden)
# Like every module: the C library and the kernel come from the host.
target_link_options(ng_framecount PRIVATE -nodefaultlibs)
set_target_properties(ng_framecount PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${TRAFFIC_MODULE_DIR})

if(TARGET tallix_test_support AND TARGET netgraph)
  foreach(t traffic_pcap_test traffic_capture_test traffic_replay_perm_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cc)
    target_link_libraries(${t} PRIVATE netgraph GTest::gtest_main Threads::Threads)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}
      ${PROJECT_SOURCE_DIR}/platform/libnetgraph)
    tallix_host_test(${t} MODULE_DIR ${TRAFFIC_MODULE_DIR} DEPENDS ng_framecount)
  endforeach()
  # A replay thread runs while control messages cut it short: TSan too.
  gtest_discover_tests(traffic_pcap_test TEST_PREFIX "traffic."
                       PROPERTIES TIMEOUT 120 LABELS concurrency)
  # Clients' files are opened on their own threads while replays run.
  gtest_discover_tests(traffic_replay_perm_test TEST_PREFIX "traffic."
                       PROPERTIES TIMEOUT 120 LABELS concurrency)
  # Several capture threads feed one node at once: run under TSan too.
  gtest_discover_tests(traffic_capture_test TEST_PREFIX "traffic."
                       PROPERTIES TIMEOUT 180 LABELS concurrency)
endif()
