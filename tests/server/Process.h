// Child processes for the server's tests: started from an argument list (no shell), their
// output sent to files or read line by line, stopped by signal. The destructor kills and reaps
// a child that is still running, so a failed test leaves no process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

class Process {
  public:
    // Starts argv[0] (searched in PATH) with the arguments. Its stdout goes to a pipe that
    // readLine reads, unless stdout_file is given; stderr goes to stderr_file or is inherited.
    Process(const std::vector<std::string>& argv, const std::string& stdout_file = {},
            const std::string& stderr_file = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line of the child's stdout without its "\n"; nullopt at the end or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    void signal(int sig);
    // The exit status (or 128 + signal), waiting at most `timeout`; nullopt if still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Runs a program to its end and gives its exit status; its output goes to `log_file`.
int runProgram(const std::vector<std::string>& argv, const std::string& log_file);

// A fresh folder under `base` (the system's temporary folder when empty); removed with all it
// holds on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "kelvaro-test", const std::string& base = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The whole of a file (a process's log), "" when there is none.
std::string readFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();

}  // namespace kvtest
