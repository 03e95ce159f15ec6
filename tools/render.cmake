add_executable(kelvaro-render ${CMAKE_CURRENT_SOURCE_DIR}/kelvaro_render.cpp)
target_link_libraries(kelvaro-render PRIVATE kelvaro_renderer kelvaro_png)
kelvaro_includes(kelvaro-render PRIVATE)
kelvaro_warnings(kelvaro-render)
