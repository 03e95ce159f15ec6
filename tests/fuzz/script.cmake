# The app's script reader on any bytes; it needs nothing but the standard library.
kelvaro_fuzzer(script SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_script.cpp LINK kelvaro_script)
