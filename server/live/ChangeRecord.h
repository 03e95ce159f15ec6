// What the change hub hands its watchers: the records of a canvas's stream, each made once and
// shared, unchanged, by every watcher it goes to. The hub makes them and knows no transport; a
// transport at the edge (the SSE streams) frames a record once and keeps that framing in the
// record, so that the other watchers of the canvas are given the same bytes. A record keeps
// both the changes read and their framings, and counts both in the server's byte budget while
// it lives: a batch still queued for a slow watcher holds its whole weight.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Classes/Protocol.h"
#include "server/service/ByteBudget.h"
#include "server/storage/Storage.h"

namespace kvserver::live {

// A record's events as one transport writes them, in one string, and where each change's event
// begins, so that a watcher that has some of the changes is sent the rest without a copy.
struct EventBatch {
    std::string bytes;
    std::vector<std::pair<std::int64_t, std::size_t>> starts;  // (sequence number, offset)

    std::int64_t last() const { return starts.empty() ? 0 : starts.back().first; }
    // The offset of the first event after `seq`; bytes.size() when there is none.
    std::size_t offsetAfter(std::int64_t seq) const;
};

// The transports that frame records; each has a framing slot of its own in every record.
enum class Transport : std::size_t { Sse, Count };

class ChangeRecord {
    struct Made {
        explicit Made() = default;
    };

  public:
    // Only Changes carry ids, which a client resumes from. The other kinds are never stored or
    // replayed: a transport may drop them for a slow watcher before it drops changes.
    enum class Kind {
        Changes,    // changes read together from the storage, in the order of their numbers
        Watchers,   // how many watch the canvas, here and on other processes
        Presence,   // who watches it: the count and the user ids (protocol::presenceData)
        Preview,    // a stroke being drawn: its preview line, as the painter sent it
        KeepAlive,  // nothing: it keeps an idle stream open
    };

    // `held`: the room the changes were read in, made to count the record's bytes.
    static std::shared_ptr<const ChangeRecord> changes(std::string canvas,
                                                       std::vector<StoredChange> changes,
                                                       ByteBudget::Hold held = {});
    static std::shared_ptr<const ChangeRecord> watchers(std::size_t count);
    static std::shared_ptr<const ChangeRecord> presence(const protocol::Presence& presence);
    // `held`: the room the line is counted in while the record lives.
    static std::shared_ptr<const ChangeRecord> preview(std::string line,
                                                       ByteBudget::Hold held = {});
    // One record serves every keep-alive.
    static const std::shared_ptr<const ChangeRecord>& keepAlive();

    ChangeRecord(Made, Kind kind, std::string canvas, std::vector<StoredChange> changes,
                 std::size_t watchers, ByteBudget::Hold held, std::string data = {});
    ChangeRecord(const ChangeRecord&) = delete;
    ChangeRecord& operator=(const ChangeRecord&) = delete;

    Kind kind() const { return kind_; }
    // Of Changes.
    const std::string& canvas() const { return canvas_; }
    const std::vector<StoredChange>& changes() const { return changes_; }
    // The number of the last change; 0 when there is none.
    std::int64_t last() const { return changes_.empty() ? 0 : changes_.back().seq; }
    // Of Watchers.
    std::size_t watchers() const { return watchers_; }
    // Of Presence and Preview: the event's data, one line.
    const std::string& data() const { return data_; }
    // The bytes of the changes' texts as read, or of the data.
    std::size_t storedBytes() const { return stored_bytes_; }
    // What the record holds in memory now: the changes' texts and every framing made so far.
    std::size_t bytes() const;

    // This record as `transport` writes it: made by `frame` for the first caller, from whichever
    // thread, and kept while the record lives. A transport always frames with the same function.
    const EventBatch& framed(Transport transport, EventBatch (*frame)(const ChangeRecord&)) const;

  private:
    struct Framing {
        std::once_flag made;
        EventBatch batch;
        std::atomic<bool> counted{false};  // batch is made and may be read
    };

    const Kind kind_;
    const std::string canvas_;
    const std::vector<StoredChange> changes_;
    const std::size_t watchers_;
    const std::string data_;
    const std::size_t stored_bytes_;
    mutable std::array<Framing, std::size_t(Transport::Count)> framings_;
    mutable std::mutex held_mutex_;  // framings of two transports may be made at once
    mutable ByteBudget::Hold held_;
};

// A record as one watcher is handed it: of Changes, those after `after` are new to it.
struct Handout {
    std::shared_ptr<const ChangeRecord> record;
    std::int64_t after = 0;
};

}  // namespace kvserver::live
