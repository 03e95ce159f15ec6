// The bytes of replies and change events that kelvaro-server holds in memory, in all, against
// one cap (--max-queued-bytes). Whoever builds a reply piece or reads a catch-up reserves room
// first; the reservation then follows the bytes it was made for and is given back when they are
// written and let go. Shared by the HTTP sessions, the service's replies and the change hub;
// owned by main (or by the HTTP server when nobody gives it one). Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace kvserver {

class ByteBudget {
  public:
    explicit ByteBudget(std::size_t cap) : cap_(cap) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Bytes counted against the budget while it lives; empty (counting nothing, anywhere) when
    // default-made.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              bytes_(std::exchange(other.bytes_, 0)) {}
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { resize(0); }

        explicit operator bool() const { return owner_ != nullptr; }
        std::size_t bytes() const { return bytes_; }
        // Counts `bytes` from now on, whatever room is left: what was built is held.
        void resize(std::size_t bytes);

      private:
        friend class ByteBudget;
        Hold(ByteBudget* owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
        ByteBudget* owner_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // `bytes` when they fit under the cap, or when nothing is held at all (so that one piece
    // larger than the cap still goes, alone); nullopt when the caller must wait for room.
    std::optional<Hold> reserve(std::size_t bytes);
    // `bytes` counted whether or not they fit: for what exists already.
    Hold count(std::size_t bytes);

    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t cap() const { return cap_; }

  private:
    const std::size_t cap_;
    std::atomic<std::size_t> held_{0};
};

}  // namespace kvserver
