# The server's command-line parser on any bytes.
kelvaro_fuzzer(server_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_request.cpp
  LINK kelvaro_server_protocol)
