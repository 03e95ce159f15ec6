# Our rasterizer and compositing beside Cairo on the same strokes, and the memcpy floor.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
kelvaro_bench(bench_raster SOURCES raster.cpp LINK kelvaro_classes PkgConfig::CAIRO)
# The allocation counter replaces operator new with malloc, which this warning takes for a
# mismatch wherever delete is inlined.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(bench_raster PRIVATE -Wno-mismatched-new-delete)
endif()
# A canvas of 100,000 strokes: full redraws on one and several cores beside Cairo, merges,
# late changes, launches and the memory of the history.
kelvaro_bench(bench_raster_history SOURCES ${CMAKE_CURRENT_LIST_DIR}/raster_history.cpp
  LINK kelvaro_classes PkgConfig::CAIRO)
