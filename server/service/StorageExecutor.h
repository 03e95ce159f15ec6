// The storage threads of kelvaro-server, so that no I/O thread ever waits for the database.
// Changes go to the writer threads, which take every change waiting, up to the backend's batch
// size, into one transaction (group commit) and hand each result to its callback; reads go to
// reader threads. Owns its connections and threads; callbacks run on a storage thread: a read's
// on its reader, a change's on the completion thread, so that the writers go on to the next
// transaction while the replies of the last one are built and handed over.
// A single writer whose backend syncs apart from its commits (SQLite) does not wait for the
// disk: a syncer thread syncs every commit made meanwhile at once and only then hands their
// results over, while the writer goes on with the next transaction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/storage/Storage.h"

namespace kvserver {

class StorageExecutor {
  public:
    // nullopt when the storage failed; nothing was changed then.
    using ChangeDone = std::function<void(std::optional<CatchUp>)>;
    using Read = std::function<void(StorageConnection&)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds since 1970

    // Opens all connections first, so that a storage that cannot be reached fails here.
    StorageExecutor(Storage& storage, std::size_t readers, Clock clock);
    ~StorageExecutor();  // finishes every queued job, then joins
    StorageExecutor(const StorageExecutor&) = delete;
    StorageExecutor& operator=(const StorageExecutor&) = delete;

    void change(Change change, ChangeDone done);
    // `read` runs on a reader thread with its own connection; when it throws (StorageError, or
    // out of memory) the failure is logged and `failed` runs instead. A read may queue a change.
    void read(Read read, std::function<void()> failed);
    // Runs `reply` once every change committed so far is durable (at once when none waits for
    // its sync), so that a read never tells a client of a change that a crash of the machine
    // could still take back.
    void afterDurable(std::function<void()> reply);

  private:
    struct PendingChange {
        Change change;
        ChangeDone done;
    };
    struct PendingRead {
        Read read;
        std::function<void()> failed;
    };
    // A committed (or failed, when `results` is empty) batch whose callbacks have not run.
    struct Completed {
        std::vector<ChangeDone> callbacks;
        std::vector<CatchUp> results;
        std::vector<std::function<void()>> after_durable;  // read replies, run after those
    };
    void writerLoop(std::unique_ptr<StorageConnection> connection);
    void readerLoop(std::unique_ptr<StorageConnection> connection);
    void completionLoop();
    void syncerLoop();

    const std::size_t max_batch_;
    Clock clock_;
    std::mutex mutex_;
    std::condition_variable changes_ready_;
    std::condition_variable reads_ready_;
    std::condition_variable completed_ready_;
    std::deque<PendingChange> changes_;
    std::deque<PendingRead> reads_;
    std::deque<Completed> completed_;
    // Syncing apart: the backend's sync, the batches committed and not yet synced, how many
    // batches were committed and synced, and the read replies waiting for a number to be synced.
    std::function<void()> sync_;
    std::condition_variable unsynced_ready_;
    std::deque<Completed> unsynced_;
    std::uint64_t committed_ = 0;
    std::uint64_t synced_ = 0;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> after_durable_;
    bool syncer_stopping_ = false;
    std::thread syncer_;
    // Readers stop first, since a read may still queue a change for the writers; the
    // completion thread stops last, once the writers have handed over their last batch.
    bool readers_stopping_ = false;
    bool writers_stopping_ = false;
    bool completion_stopping_ = false;
    std::vector<std::thread> readers_;
    std::vector<std::thread> writers_;
    std::thread completion_;
};

// Milliseconds since 1970 from the system clock.
std::int64_t systemNowMs();

}  // namespace kvserver
