/*
 * Counts held bytes in one atomic total: reserve() and count() add to it, and each Hold gives its
 * share back when it is destroyed or assigned over.
 */
#include "server/service/ByteBudget.h"

namespace kvserver {

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        resize(0);
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ByteBudget::Hold::resize(std::size_t bytes) {
    if (owner_ == nullptr) return;
    if (bytes >= bytes_)
        owner_->held_.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    else
        owner_->held_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
    bytes_ = bytes;
}

std::optional<ByteBudget::Hold> ByteBudget::reserve(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
        // With a cap of 100 and 60 held, 50 more are refused; with 0 held, even 150 pass. A failed
        // exchange reloads `now`, so the test is repeated.
        if (now != 0 && now + bytes > cap_) return std::nullopt;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return Hold(this, bytes);
}

ByteBudget::Hold ByteBudget::count(std::size_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    return Hold(this, bytes);
}

}  // namespace kvserver
