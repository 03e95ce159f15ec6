#include "server/http/ConnectionAdmission.h"

#include <algorithm>

namespace kvserver {

bool ConnectionAdmission::admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    const std::size_t total = connections_;
    if (total >= limits_.max_connections) return false;
    auto it = addresses_.find(address);
    const std::size_t held = it == addresses_.end() ? 0 : it->second.connections;
    if (held >= limits_.max_per_address) return false;
    const std::size_t reserved = std::min(limits_.reserved_for_new, limits_.max_connections / 10);
    if (held > 0 && total >= limits_.max_connections - reserved) return false;
    if (it == addresses_.end()) it = addresses_.emplace(address, AddressShare{}).first;
    ++it->second.connections;
    ++connections_;
    return true;
}

void ConnectionAdmission::leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    --connections_;
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    if (--it->second.connections == 0 && it->second.unfinished == 0) addresses_.erase(it);
}

bool ConnectionAdmission::reserveBody(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    AddressShare& share = addresses_[address];
    if (share.unfinished + bytes > limits_.max_unfinished_per_address) return false;
    share.unfinished += bytes;
    return true;
}

void ConnectionAdmission::releaseBody(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    it->second.unfinished -= std::min(bytes, it->second.unfinished);
    if (it->second.connections == 0 && it->second.unfinished == 0) addresses_.erase(it);
}

}  // namespace kvserver
