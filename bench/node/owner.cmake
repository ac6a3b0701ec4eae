# The cost of saving uids: steady TCP traffic with and without the owner
# lookup, and the lookup itself. Included by this folder's CMakeLists.txt.
if(TARGET tallix_kern AND TARGET tallix_node)
  add_executable(owner_bench ${CMAKE_CURRENT_LIST_DIR}/owner_bench.cc)
  target_link_libraries(owner_bench PRIVATE tallix_test_feeder tallix_node tallix_kern benchmark::benchmark Threads::Threads)
  add_dependencies(benchmarks owner_bench)
endif()
