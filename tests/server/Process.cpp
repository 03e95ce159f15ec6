/*
 * Starts child processes, reads their output and collects their status, and gives tests temporary
 * folders, file contents and ports. A Process keeps the read end of the pipe in out_, bytes read
 * but not yet returned in pending_, and the result in status_. Once status_ is set the child has
 * been reaped and its pid may belong to another process, so signal() and the destructor leave it
 * alone.
 */
#include "tests/server/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kvtest {

namespace {

[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Exit code 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& stdout_file,
                 const std::string& stderr_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (stdout_file.empty()) {
        // Close-on-exec keeps both pipe ends out of other children, where an open write end would
        // hold back the end of the output. The copy made by dup2 does not have the flag, so the
        // child's stdout stays open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) systemFailure("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        // Appending lets several runs share one log, and lets stdout and stderr, opened separately
        // on the same file, not overwrite each other.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (!stderr_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    std::vector<char*> args;
    // The pointers refer to argv's strings, which outlive the spawn call. argv must not be empty,
    // as args[0] is the program.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or readLine would never see the end of the output.
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (rc != 0) {
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        // posix_spawnp returns its error instead of setting errno, which systemFailure reads.
        errno = rc;
        systemFailure("spawn " + argv[0]);
    }
    out_ = pipeFds[0];
}

Process::~Process() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Reaps the killed child, which would otherwise stay as a zombie.
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is looked at first: if one read brings "a\nb\nc", two calls give "a" and
        // "b", and "c" waits for its line end. An unfinished last line is not returned.
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the deadline check above ends
        // the loop.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, std::size_t(n));
    }
}

void Process::signal(int sig) {
    if (!status_ && pid_ > 0) kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // The result is kept because a reaped child cannot be waited for a second time.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decode(status);
            return status_;
        }
        // Checked after waitpid, so that a time-out of zero still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int runProgram(const std::vector<std::string>& argv, const std::string& log_file) {
    Process p(argv, log_file, log_file);
    return *p.wait(std::chrono::hours(1));
}

TempDir::TempDir(const std::string& prefix, const std::string& base) {
    const std::filesystem::path parent =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's, hence the writable string.
    if (mkdtemp(pattern.data()) == nullptr) systemFailure("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned short freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) systemFailure("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0 here, which lets the system choose one; getsockname then reads it back.
    // It is released before returning, so another process can take it first, and a caller should
    // be ready to retry.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        systemFailure("bind");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace kvtest
