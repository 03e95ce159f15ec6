/*
 * Takes an exclusive, non-blocking flock on a file in the profile directory and ties it to an
 * object that owns the descriptor. A winner records its process id in the file, and a loser reads
 * that id back for its message. Moves hand the descriptor on, so one object at a time closes it.
 */
#include "platform/foundation/ProfileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace foundation {

namespace {

// The process id the holder wrote, as text; empty when there is none yet.
std::string holderOf(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string pid(text, n > 0 ? std::size_t(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
}

}  // namespace

std::variant<ProfileLock, std::string> ProfileLock::acquire(
    const std::filesystem::path& directory) {
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    const std::filesystem::path file = directory / "lock";
    // O_TRUNC is left out because the file may belong to a running holder, whose number must
    // survive for the message below.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot open the profile's lock " + file.string() + ": " + std::strerror(errno);
    // From here the destructor closes fd on the refused paths too.
    ProfileLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return "cannot lock the profile " + directory.string() + ": " + std::strerror(errno);
        const std::string holder = holderOf(fd);
        return "the profile " + directory.string() + " is open in another kelvaro window" +
               (holder.empty() ? std::string() : " (process " + holder + ")") +
               "; close that one first, or give this one a profile of its own: --profile DIR";
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Cleared first, since a shorter number would leave old digits behind: "99\n" over "12345\n"
    // would read "99\n45\n".
    if (::ftruncate(fd, 0) == 0) {
        // The number only helps the message of a refused second window; the lock holds without.
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return lock;
}

ProfileLock::ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ProfileLock::~ProfileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace foundation
