// The access log of kelvaro-server (--access-log FILE|-): one line per request in the common
// log format with the duration after it,
//   127.0.0.1 - - [25/Dec/2026:22:05:01 +0000] "POST / HTTP/1.1" 200 113 0.0012
// address (the client's, behind a trusted proxy too), request line, status, body bytes sent,
// seconds. The path is written without its query, and no header is ever read: a secret, an
// Authorization value or a stroke's text never reaches the log. Bytes that could forge a line
// or a field are written as \xHH. Each line is one write() to a file opened for appending, so
// the lines of several threads never mix. Thread-safe; opened by main, outlives the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kvserver {

class AccessLog {
  public:
    // "-" is the standard output; anything else a file, created when missing. Throws
    // std::system_error when it cannot be opened.
    explicit AccessLog(const std::string& where);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    struct Entry {
        std::string_view address;
        std::string_view method;
        std::string_view target;  // as it stands in the request line; the query is left out
        unsigned http_version = 11;
        int status = 0;
        std::size_t bytes = 0;
        std::chrono::duration<double> took{};
    };
    void write(const Entry& entry) const;

    // The line for `entry` at `when` (seconds since 1970), without its "\n".
    static std::string line(const Entry& entry, long long when);

  private:
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace kvserver
