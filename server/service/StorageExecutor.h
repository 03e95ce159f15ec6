// The storage threads of kelvaro-server, so that no I/O thread ever waits for the database.
// Changes go to the writer threads, which take every change waiting, up to the backend's batch
// size, into one transaction (group commit) and hand each result to its callback; reads go to
// reader threads. Owns its connections and threads; callbacks run on a storage thread: a read's
// on its reader, a change's on the completion thread, so that the writers go on to the next
// transaction while the replies of the last one are built and handed over. Searches have
// readers of their own, so that however many wait, reads of canvases and streams go on.
// A single writer whose backend syncs apart from its commits (SQLite) does not wait for the
// disk: a syncer thread syncs every commit made meanwhile at once and only then hands their
// results over, while the writer commits the next transaction, one per sync, of everything
// that arrived since. Commands are hashed before they reach the writer, and the changes are
// freed after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics/ServerMetrics.h"
#include "server/storage/Storage.h"

namespace kvserver {

class StorageExecutor {
  public:
    // nullopt when the storage failed; nothing was changed then.
    using ChangeDone = std::function<void(std::optional<CatchUp>)>;
    using Read = std::function<void(StorageConnection&)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds since 1970

    // Opens all connections first; one that cannot be opened now is opened by its first job
    // (the Storage itself has refused a database that cannot be reached). After a storage failure a
    // connection is opened anew for its next job, so that a database that restarted, a file made
    // writable again or a stale connection mend by themselves; a job that fails at once on a
    // connection used before is tried once more on a new one (one that ran into the time limit is
    // not). A job that waited in the queue longer than `timeout` fails without running (the client
    // may resend). The writer's batches, commits, syncs and every failure are counted in
    // `metrics` when given (it outlives the executor).
    StorageExecutor(Storage& storage, std::size_t readers, Clock clock,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::size_t searchers = 1, metrics::ServerMetrics* metrics = nullptr);
    ~StorageExecutor();  // stop()

    // Finishes every queued job and runs its callback, then joins every thread; from then on a
    // job fails at once, its failure run on the caller's thread. So that no callback, nor the
    // last reference it holds, outlives what it refers to, the server stops this before the
    // connections and the HTTP server go. Idempotent; call it from one thread.
    void stop();
    StorageExecutor(const StorageExecutor&) = delete;
    StorageExecutor& operator=(const StorageExecutor&) = delete;

    void change(Change change, ChangeDone done);
    // `read` runs on a reader thread with its own connection; when it throws (StorageError, or
    // out of memory) the failure is logged and `failed` runs instead. A read may queue a change.
    void read(Read read, std::function<void()> failed);
    // A read as above, on a search reader: it never waits for the readers, nor they for it.
    void search(Read read, std::function<void()> failed);
    // Whether a writer can write now (StorageConnection::probe on a writer's connection, the
    // one that appends go through); `done` runs on that writer's thread.
    void probe(std::function<void(bool)> done);
    // Runs `reply` once every change committed so far is durable (at once when none waits for
    // its sync), so that a read never tells a client of a change that a crash of the machine
    // could still take back.
    void afterDurable(std::function<void()> reply);

  private:
    using Steady = std::chrono::steady_clock;
    struct PendingChange {
        Change change;
        ChangeDone done;
        Steady::time_point queued;
    };
    struct PendingRead {
        Read read;
        std::function<void()> failed;
        Steady::time_point queued;
    };
    // The reads waiting for one kind of reader thread, under mutex_.
    struct ReadQueue {
        std::condition_variable ready;
        std::deque<PendingRead> jobs;
    };
    // A connection of the executor's, opened again on its next use after a failure.
    class Slot {
      public:
        Slot(Storage& storage, std::unique_ptr<StorageConnection> c)
            : storage_(storage), c_(std::move(c)) {}
        StorageConnection& get() {
            if (!c_) {
                c_ = storage_.connect();
                fresh_ = true;
            }
            return *c_;
        }
        // Whether the connection was opened for this job rather than used before.
        bool fresh() const { return fresh_; }
        void used() { fresh_ = false; }
        void failed() { c_.reset(); }

      private:
        Storage& storage_;
        std::unique_ptr<StorageConnection> c_;
        bool fresh_ = false;
    };
    // A committed (or failed, when `results` is empty) batch whose callbacks have not run.
    struct Completed {
        std::vector<ChangeDone> callbacks;
        std::vector<CatchUp> results;
        std::vector<std::function<void()>> after_durable{};  // read replies, run after those
        std::vector<Change> changes{};  // the batch, freed here rather than on the writer
    };
    template <class Job>
    std::optional<std::string> attempt(Slot& connection, Job&& job);
    void writerLoop(Slot connection);
    void enqueue(ReadQueue& queue, Read read, std::function<void()> failed);
    void readerLoop(Slot connection, ReadQueue& queue);
    void completionLoop();
    void syncerLoop();
    void syncApartIfFresh(Slot& connection, StorageConnection& c);
    void countError(std::string_view operation);

    Storage& storage_;
    const std::size_t max_batch_;
    Clock clock_;
    const std::chrono::milliseconds timeout_;
    metrics::ServerMetrics* const metrics_;
    bool stopped_ = false;  // stop() has joined every thread
    std::mutex mutex_;
    std::condition_variable changes_ready_;
    std::condition_variable completed_ready_;
    std::deque<PendingChange> changes_;
    ReadQueue reads_;
    ReadQueue searches_;
    std::deque<std::function<void(bool)>> probes_;
    std::deque<Completed> completed_;
    // Syncing apart: the backend's sync, the batches committed and not yet synced, how many
    // batches were committed (counted as their commit begins) and synced, and the read replies
    // waiting for a number to be synced. A single writer whose connection could not be opened
    // at first learns its sync from the connection it opens later.
    const bool single_writer_;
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
