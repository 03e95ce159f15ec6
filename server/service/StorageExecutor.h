// The storage threads of kelvaro-server, so that no I/O thread ever waits for the database.
// Changes go to the writer threads, which take every change waiting, up to the backend's batch
// size, into one transaction (group commit) and hand each result to its callback; reads go to
// reader threads. Owns its connections and threads; callbacks run on a storage thread: a read's
// on its reader, a change's on the completion thread, so that the writers go on to the next
// transaction while the replies of the last one are built and handed over.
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
    };
    void writerLoop(std::unique_ptr<StorageConnection> connection);
    void readerLoop(std::unique_ptr<StorageConnection> connection);
    void completionLoop();

    const std::size_t max_batch_;
    Clock clock_;
    std::mutex mutex_;
    std::condition_variable changes_ready_;
    std::condition_variable reads_ready_;
    std::condition_variable completed_ready_;
    std::deque<PendingChange> changes_;
    std::deque<PendingRead> reads_;
    std::deque<Completed> completed_;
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
