/*
 * Builds the shared records that make up a canvas's stream and keeps their weight in the byte
 * budget current. The static factories fill in what their kind uses and leave the other fields
 * empty or zero. The constructor sizes the hold to the stored bytes, and the first framed() call
 * for a transport adds the size of that framing. bytes() may run on another thread meanwhile,
 * since it reads a framing once its flag is set.
 */
#include "server/live/ChangeRecord.h"

#include <algorithm>

namespace kvserver::live {

// A binary search, so `starts` must ascend by sequence number. With starts (5, 0), (7, 40), (9,
// 80), seq 6 gives 40, seq 7 gives 80 and seq 9 gives bytes.size(), as does any seq when `starts`
// is empty.
std::size_t EventBatch::offsetAfter(std::int64_t seq) const {
    const auto at = std::upper_bound(
        starts.begin(), starts.end(), seq,
        [](std::int64_t s, const std::pair<std::int64_t, std::size_t>& e) { return s < e.first; });
    return at == starts.end() ? bytes.size() : at->second;
}

namespace {

std::size_t storedBytesOf(const std::vector<StoredChange>& changes) {
    std::size_t bytes = 0;
    for (const StoredChange& c : changes) bytes += c.stored.size();
    return bytes;
}

}  // namespace

// Members are initialized in the order the class declares them: changes_ and data_ must stay
// declared before stored_bytes_, which is summed from them once the arguments have been moved in.
ChangeRecord::ChangeRecord(Made, Kind kind, std::string canvas, std::vector<StoredChange> changes,
                           std::size_t watchers, ByteBudget::Hold held, std::string data)
    : kind_(kind),
      canvas_(std::move(canvas)),
      changes_(std::move(changes)),
      watchers_(watchers),
      data_(std::move(data)),
      stored_bytes_(storedBytesOf(changes_) + data_.size()),
      held_(std::move(held)) {
    held_.resize(stored_bytes_);
}

std::shared_ptr<const ChangeRecord> ChangeRecord::changes(std::string canvas,
                                                          std::vector<StoredChange> changes,
                                                          ByteBudget::Hold held) {
    return std::make_shared<const ChangeRecord>(Made(), Kind::Changes, std::move(canvas),
                                                std::move(changes), 0, std::move(held));
}

std::shared_ptr<const ChangeRecord> ChangeRecord::watchers(std::size_t count) {
    return std::make_shared<const ChangeRecord>(Made(), Kind::Watchers, std::string(),
                                                std::vector<StoredChange>(), count,
                                                ByteBudget::Hold());
}

std::shared_ptr<const ChangeRecord> ChangeRecord::presence(const protocol::Presence& presence) {
    return std::make_shared<const ChangeRecord>(
        Made(), Kind::Presence, std::string(), std::vector<StoredChange>(), presence.watchers,
        ByteBudget::Hold(), protocol::presenceData(presence));
}

std::shared_ptr<const ChangeRecord> ChangeRecord::preview(std::string line, ByteBudget::Hold held) {
    return std::make_shared<const ChangeRecord>(Made(), Kind::Preview, std::string(),
                                                std::vector<StoredChange>(), 0, std::move(held),
                                                std::move(line));
}

const std::shared_ptr<const ChangeRecord>& ChangeRecord::keepAlive() {
    static const std::shared_ptr<const ChangeRecord> record = std::make_shared<const ChangeRecord>(
        Made(), Kind::KeepAlive, std::string(), std::vector<StoredChange>(), 0, ByteBudget::Hold());
    return record;
}

const EventBatch& ChangeRecord::framed(Transport transport,
                                       EventBatch (*frame)(const ChangeRecord&)) const {
    Framing& framing = framings_[std::size_t(transport)];
    // Callers that arrive while the batch is being made wait here; if `frame` throws, the next
    // caller tries again.
    std::call_once(framing.made, [&] {
        framing.batch = frame(*this);
        std::lock_guard lock(held_mutex_);
        // Adds to what is already held: 300 stored bytes and a framing of 420 make 720.
        if (held_) held_.resize(held_.bytes() + framing.batch.bytes.size());
        // Set last, because the release pairs with the acquire in bytes(), which then sees the
        // finished batch.
        framing.counted.store(true, std::memory_order_release);
    });
    return framing.batch;
}

std::size_t ChangeRecord::bytes() const {
    std::size_t bytes = stored_bytes_;
    for (const Framing& framing : framings_) {
        // A framing being made is not counted yet; whoever makes it counts it after.
        if (framing.counted.load(std::memory_order_acquire)) bytes += framing.batch.bytes.size();
    }
    return bytes;
}

}  // namespace kvserver::live
