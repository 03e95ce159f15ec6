#include "server/live/ChangeRecord.h"

#include <algorithm>

namespace kvserver::live {

std::size_t EventBatch::offsetAfter(std::int64_t seq) const {
    const auto at = std::upper_bound(
        starts.begin(), starts.end(), seq,
        [](std::int64_t s, const std::pair<std::int64_t, std::size_t>& e) { return s < e.first; });
    return at == starts.end() ? bytes.size() : at->second;
}

ChangeRecord::ChangeRecord(Made, Kind kind, std::string canvas, std::vector<StoredChange> changes,
                           std::size_t watchers)
    : kind_(kind), canvas_(std::move(canvas)), changes_(std::move(changes)), watchers_(watchers) {}

std::shared_ptr<const ChangeRecord> ChangeRecord::changes(std::string canvas,
                                                          std::vector<StoredChange> changes) {
    return std::make_shared<const ChangeRecord>(Made(), Kind::Changes, std::move(canvas),
                                                std::move(changes), 0);
}

std::shared_ptr<const ChangeRecord> ChangeRecord::watchers(std::size_t count) {
    return std::make_shared<const ChangeRecord>(Made(), Kind::Watchers, std::string(),
                                                std::vector<StoredChange>(), count);
}

const std::shared_ptr<const ChangeRecord>& ChangeRecord::keepAlive() {
    static const std::shared_ptr<const ChangeRecord> record = std::make_shared<const ChangeRecord>(
        Made(), Kind::KeepAlive, std::string(), std::vector<StoredChange>(), 0);
    return record;
}

const EventBatch& ChangeRecord::framed(Transport transport,
                                       EventBatch (*frame)(const ChangeRecord&)) const {
    Framing& framing = framings_[std::size_t(transport)];
    std::call_once(framing.made, [&] { framing.batch = frame(*this); });
    return framing.batch;
}

}  // namespace kvserver::live
