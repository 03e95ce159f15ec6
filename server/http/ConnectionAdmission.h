// Which connections the server serves: a cap on open connections in all and per client address,
// with the last places kept for addresses that hold none yet, and each address's share of the
// request bodies being received. Every connection, whatever it serves, is admitted by admit()
// and let go by leave(), so the limits hold in one place. Thread-safe: the I/O threads and the
// change streams call it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kvserver {

class ConnectionAdmission {
  public:
    struct Limits {
        std::size_t max_connections;
        std::size_t max_per_address;
        // The last places (at most a tenth of max_connections) go only to addresses that hold
        // no connection yet.
        std::size_t reserved_for_new;
        std::size_t max_unfinished_per_address;  // bytes of request bodies being received
    };

    explicit ConnectionAdmission(Limits limits) : limits_(limits) {}

    // Whether a new connection from `address` may be served; if so it holds a place until
    // leave(address).
    bool admit(const std::string& address);
    void leave(const std::string& address);

    // Takes `bytes` of the address's share of unfinished bodies; false when it has not that many.
    bool reserveBody(const std::string& address, std::size_t bytes);
    void releaseBody(const std::string& address, std::size_t bytes);

  private:
    // What one client address holds at the moment.
    struct AddressShare {
        std::size_t connections = 0;
        std::size_t unfinished = 0;  // bytes of request bodies being received
    };

    const Limits limits_;
    std::mutex mutex_;
    std::size_t connections_ = 0;
    std::unordered_map<std::string, AddressShare> addresses_;
};

}  // namespace kvserver
