# Helpers shared by every folder's CMakeLists.txt.

# Our own code: warnings on, as errors. Third-party headers come in as SYSTEM includes.
function(kelvaro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

if(KELVARO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every source includes by its path from the repository root: "Classes/KVStroke.h",
# "platform/graphics/Bitmap.h". Each target names that root itself (a library for those that
# link it); the folders a file may reach are checked by CheckLayering.cmake.
function(kelvaro_includes target scope)
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR})
endfunction()

# A library of one folder, its sources listed by name.
function(kelvaro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  kelvaro_includes(${name} PUBLIC)
  kelvaro_warnings(${name})
endfunction()

# A GoogleTest executable registered with CTest, test by test. Its tests keep their profile (the
# user-defaults store) in the build tree, never in the home of whoever runs them.
function(kelvaro_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  kelvaro_includes(${name} PRIVATE)
  kelvaro_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT
      "KELVARO_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output;KELVARO_PROFILE=${CMAKE_BINARY_DIR}/test-profiles/${name}")
endfunction()
