# The display view's drawing pass on Qt: the asked rectangle converted and drawn, beside Qt
# drawing an image it already holds.
if(TARGET kelvaro_qt)
  kelvaro_bench(bench_display SOURCES ${CMAKE_CURRENT_LIST_DIR}/display.cpp LINK kelvaro_qt kelvaro_classes)
endif()
# The helper of bench/display_open.sh: the app's opening of a canvas beside nginx and our reader.
find_package(CURL REQUIRED)
add_executable(kelvaro-bench-open ${CMAKE_CURRENT_LIST_DIR}/display_open.cpp)
target_link_libraries(kelvaro-bench-open PRIVATE kelvaro_classes CURL::libcurl)
set_target_properties(kelvaro-bench-open PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
kelvaro_includes(kelvaro-bench-open PRIVATE)
kelvaro_warnings(kelvaro-bench-open)
# The helper of bench/display_launch.sh: a profile saved with a canvas of many strokes.
add_executable(kelvaro-bench-profile ${CMAKE_CURRENT_LIST_DIR}/display_launch.cpp)
target_link_libraries(kelvaro-bench-profile PRIVATE kelvaro_classes)
set_target_properties(kelvaro-bench-profile PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
kelvaro_includes(kelvaro-bench-profile PRIVATE)
kelvaro_warnings(kelvaro-bench-profile)
# The helper of bench/preview.sh: a stroke in progress from a painter's finger to a watcher's
# overlay, through the server.
add_executable(kelvaro-bench-preview ${CMAKE_CURRENT_LIST_DIR}/preview_latency.cpp)
target_link_libraries(kelvaro-bench-preview PRIVATE kelvaro_classes)
set_target_properties(kelvaro-bench-preview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
kelvaro_includes(kelvaro-bench-preview PRIVATE)
kelvaro_warnings(kelvaro-bench-preview)
