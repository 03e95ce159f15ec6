// Which connections the server serves: a cap on open connections in all and per client address,
// with the last places kept for addresses that hold none yet, a cap on each address's change
// streams apart from its other connections, and each address's share of the request bodies
// being received. Every connection, whatever it serves, is admitted by admit() and let go by
// leave() (or, once it became a stream, endStream()), so the limits hold in one place. Addresses
// are share keys (ClientAddress.h). Thread-safe: the I/O threads and the change streams call it.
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
        std::size_t max_per_address;  // connections that are not change streams
        // The last places (at most a tenth of max_connections) go only to addresses that hold
        // no connection yet.
        std::size_t reserved_for_new;
        std::size_t max_unfinished_per_address;  // bytes of request bodies being received
        std::size_t max_streams_per_address;
    };

    explicit ConnectionAdmission(Limits limits) : limits_(limits) {}

    enum class Answer {
        Admitted,  // it holds a place until leave(address)
        Refused,
        // Refused only because every place is taken: it may have the place of a connection the
        // server closes for it (replace).
        IfOneGoes,
    };
    // A new connection from `address`; a `proxy` (a trusted one, speaking for many clients)
    // has no share of its own to keep within, only the cap in all.
    Answer admit(const std::string& address, bool proxy = false);
    // The place of a connection of `gone`, which the server closes now, goes to a new one of
    // `address`; `gone`'s connection must then not leave().
    void replace(const std::string& gone, const std::string& address);
    void leave(const std::string& address);

    // A connection of `connection` becomes a change stream of `client` (the same address, but
    // for a proxy's): it keeps its place in all, leaves its address's connections and counts
    // among the client's streams. False when the client holds all its streams already.
    bool becomeStream(const std::string& connection, const std::string& client);
    void endStream(const std::string& client);

    // Takes `bytes` of the address's share of unfinished bodies; false when it has not that many.
    bool reserveBody(const std::string& address, std::size_t bytes);
    void releaseBody(const std::string& address, std::size_t bytes);

  private:
    // What one client address holds at the moment.
    struct AddressShare {
        std::size_t connections = 0;
        std::size_t streams = 0;
        std::size_t unfinished = 0;  // bytes of request bodies being received
    };
    // One fewer of what `held` counts for the address. Called with mutex_ held, as is:
    void dropOne(const std::string& address, std::size_t AddressShare::*held);
    // Drops the address's entry once it holds nothing.
    void forgetIfEmpty(std::unordered_map<std::string, AddressShare>::iterator it);

    const Limits limits_;
    std::mutex mutex_;
    std::size_t connections_ = 0;  // streams included
    std::unordered_map<std::string, AddressShare> addresses_;
};

}  // namespace kvserver
