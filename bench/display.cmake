# The display view's drawing pass on Qt: the asked rectangle converted and drawn, beside Qt
# drawing an image it already holds.
if(TARGET kelvaro_qt)
  kelvaro_bench(bench_display SOURCES ${CMAKE_CURRENT_LIST_DIR}/display.cpp LINK kelvaro_qt kelvaro_classes)
endif()
