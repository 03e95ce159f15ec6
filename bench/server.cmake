# Helpers of the server's load test (bench/server.sh); not benchmarks themselves, so their
# names do not start with bench_.
if(TARGET kelvaro_server_storage)
  add_executable(kelvaro-bench-fill ${CMAKE_CURRENT_LIST_DIR}/server/fill_canvas.cpp)
  target_link_libraries(kelvaro-bench-fill PRIVATE kelvaro_server_storage)
  set_target_properties(kelvaro-bench-fill PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
  kelvaro_includes(kelvaro-bench-fill PRIVATE)
  kelvaro_warnings(kelvaro-bench-fill)
endif()
add_executable(kelvaro-bench-idle ${CMAKE_CURRENT_LIST_DIR}/server/idle_crowd.cpp)
set_target_properties(kelvaro-bench-idle PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
kelvaro_includes(kelvaro-bench-idle PRIVATE)
kelvaro_warnings(kelvaro-bench-idle)
