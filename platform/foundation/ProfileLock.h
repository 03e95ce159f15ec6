// One app process per profile: an advisory lock on the file "lock" in the profile directory,
// held for as long as the process runs, the holder's process id written in it. The kernel lets
// the lock go when the process ends, however it ends (a crash, kill -9), so a stale file never
// keeps a profile shut. Native builds only (a browser page keeps its state in its own storage).
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace foundation {

class ProfileLock {
  public:
    // The lock of that directory (made if missing), or a message for the user: another process
    // holds it (naming that process), or the lock file cannot be made.
    static std::variant<ProfileLock, std::string> acquire(const std::filesystem::path& directory);

    ProfileLock(ProfileLock&& other) noexcept;
    ProfileLock& operator=(ProfileLock&& other) noexcept;
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
    ~ProfileLock();

  private:
    explicit ProfileLock(int fd) : fd_(fd) {}
    int fd_ = -1;  // owned; closing it releases the lock
};

}  // namespace foundation
