/*
 * Keeps per-address counts of connections, streams and unfinished body bytes under one mutex,
 * beside a total of open connections. A place taken by admit() passes to another address through
 * replace() or to a stream through becomeStream(), and the total falls again in leave() or
 * endStream(). Entries whose counts all fall to zero are erased, so the map does not keep each
 * address ever seen.
 */
#include "server/http/ConnectionAdmission.h"

#include <algorithm>

namespace kvserver {

ConnectionAdmission::Answer ConnectionAdmission::admit(const std::string& address, bool proxy) {
    std::lock_guard lock(mutex_);
    auto it = addresses_.find(address);
    // A copy, so that an address turned away here leaves no entry behind.
    const AddressShare held = it == addresses_.end() ? AddressShare{} : it->second;
    // Checked before the total: an address at its own cap gets no idle connection closed for it.
    if (!proxy && held.connections >= limits_.max_per_address) return Answer::Refused;
    const std::size_t total = connections_;
    if (total >= limits_.max_connections) return Answer::IfOneGoes;
    // An address with streams open holds something too: the last places are not for it.
    const std::size_t reserved = std::min(limits_.reserved_for_new, limits_.max_connections / 10);
    // With 100 places and 20 reserved, the tenth caps the reserve at 10: from 90 open on, an
    // address holding something must wait for one to go.
    if (!proxy && held.connections + held.streams > 0 &&
        total >= limits_.max_connections - reserved)
        return Answer::IfOneGoes;
    if (it == addresses_.end()) it = addresses_.emplace(address, AddressShare{}).first;
    ++it->second.connections;
    ++connections_;
    return Answer::Admitted;
}

void ConnectionAdmission::replace(const std::string& gone, const std::string& address) {
    std::lock_guard lock(mutex_);
    dropOne(gone, &AddressShare::connections);
    // The total stays as it is, since one connection goes as another comes.
    ++addresses_[address].connections;
}

void ConnectionAdmission::leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    --connections_;
    dropOne(address, &AddressShare::connections);
}

bool ConnectionAdmission::becomeStream(const std::string& connection, const std::string& client) {
    std::lock_guard lock(mutex_);
    AddressShare& share = addresses_[client];
    if (share.streams >= limits_.max_streams_per_address) {
        forgetIfEmpty(addresses_.find(client));
        return false;
    }
    // Counted before the connection is dropped: when both keys are equal, the entry is then not
    // empty and `share` stays valid.
    ++share.streams;
    dropOne(connection, &AddressShare::connections);
    return true;
}

void ConnectionAdmission::endStream(const std::string& client) {
    std::lock_guard lock(mutex_);
    --connections_;
    dropOne(client, &AddressShare::streams);
}

bool ConnectionAdmission::reserveBody(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    AddressShare& share = addresses_[address];
    if (share.unfinished + bytes > limits_.max_unfinished_per_address) {
        // The lookup above may have just created this entry.
        forgetIfEmpty(addresses_.find(address));
        return false;
    }
    share.unfinished += bytes;
    return true;
}

void ConnectionAdmission::releaseBody(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    it->second.unfinished -= std::min(bytes, it->second.unfinished);
    forgetIfEmpty(it);
}

void ConnectionAdmission::dropOne(const std::string& address, std::size_t AddressShare::*held) {
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    std::size_t& count = it->second.*held;
    // Stops at zero, as an unsigned count would wrap round.
    count -= std::min<std::size_t>(count, 1);
    forgetIfEmpty(it);
}

void ConnectionAdmission::forgetIfEmpty(
    std::unordered_map<std::string, AddressShare>::iterator it) {
    const AddressShare& s = it->second;
    if (s.connections == 0 && s.streams == 0 && s.unfinished == 0) addresses_.erase(it);
}

}  // namespace kvserver
