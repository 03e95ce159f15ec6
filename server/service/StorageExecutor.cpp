#include "server/service/StorageExecutor.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "server/crypto/Digest.h"

namespace kvserver {

std::int64_t systemNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

StorageExecutor::StorageExecutor(Storage& storage, std::size_t readers, Clock clock,
                                 std::chrono::milliseconds timeout, std::size_t searchers,
                                 metrics::ServerMetrics* metrics)
    : storage_(storage),
      max_batch_(storage.maxBatch() == 0 ? 1 : storage.maxBatch()),
      clock_(std::move(clock)),
      timeout_(timeout),
      metrics_(metrics),
      single_writer_(storage.writers() == 1) {
    // A connection that cannot be opened now (a database file that cannot be written yet) is
    // opened by its first job.
    const auto connect = [&storage]() -> std::unique_ptr<StorageConnection> {
        try {
            return storage.connect();
        } catch (const StorageError& e) {
            std::fprintf(stderr, "storage not open yet: %s\n", e.what());
            return nullptr;
        }
    };
    std::vector<std::unique_ptr<StorageConnection>> writers, readerConnections, searchConnections;
    for (std::size_t i = 0; i < storage.writers(); ++i) writers.push_back(connect());
    for (std::size_t i = 0; i < readers; ++i) readerConnections.push_back(connect());
    for (std::size_t i = 0; i < searchers; ++i) searchConnections.push_back(connect());
    // The sync of a single writer that syncs apart; a writer opened later learns it then.
    if (single_writer_ && writers.front()) sync_ = writers.front()->syncApart();
    completion_ = std::thread([this] { completionLoop(); });
    if (sync_ || (single_writer_ && !writers.front()))
        syncer_ = std::thread([this] { syncerLoop(); });
    for (auto& c : writers) {
        writers_.emplace_back(
            [this, c = std::move(c)]() mutable { writerLoop(Slot(storage_, std::move(c))); });
    }
    for (auto& c : readerConnections) {
        readers_.emplace_back([this, c = std::move(c)]() mutable {
            readerLoop(Slot(storage_, std::move(c)), reads_);
        });
    }
    for (auto& c : searchConnections) {
        readers_.emplace_back([this, c = std::move(c)]() mutable {
            readerLoop(Slot(storage_, std::move(c)), searches_);
        });
    }
}

StorageExecutor::~StorageExecutor() {
    stop();
}

void StorageExecutor::stop() {
    if (stopped_) return;
    {
        std::lock_guard lock(mutex_);
        readers_stopping_ = true;
    }
    reads_.ready.notify_all();
    searches_.ready.notify_all();
    for (std::thread& t : readers_) t.join();
    {
        std::lock_guard lock(mutex_);
        writers_stopping_ = true;
    }
    changes_ready_.notify_all();
    for (std::thread& t : writers_) t.join();
    if (syncer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            syncer_stopping_ = true;
        }
        unsynced_ready_.notify_all();
        syncer_.join();
    }
    {
        std::lock_guard lock(mutex_);
        completion_stopping_ = true;
    }
    completed_ready_.notify_all();
    completion_.join();
    stopped_ = true;
}

void StorageExecutor::countError(std::string_view operation) {
    if (metrics_ != nullptr) metrics_->storageError(operation);
}

void StorageExecutor::change(Change change, ChangeDone done) {
    // Hashed on the caller's thread: the writer's time is the one every change waits for.
    if (change.kind != Change::Kind::Deliver && change.command_digest.empty())
        change.command_digest = kvcrypto::sha256Hex(change.command);
    {
        std::unique_lock lock(mutex_);
        if (writers_stopping_) {
            lock.unlock();
            return done(std::nullopt);
        }
        changes_.push_back(PendingChange{std::move(change), std::move(done), Steady::now()});
    }
    changes_ready_.notify_one();
}

void StorageExecutor::read(Read read, std::function<void()> failed) {
    enqueue(reads_, std::move(read), std::move(failed));
}

void StorageExecutor::search(Read read, std::function<void()> failed) {
    enqueue(searches_, std::move(read), std::move(failed));
}

void StorageExecutor::enqueue(ReadQueue& queue, Read read, std::function<void()> failed) {
    {
        std::unique_lock lock(mutex_);
        if (readers_stopping_) {
            lock.unlock();
            return failed();
        }
        queue.jobs.push_back(PendingRead{std::move(read), std::move(failed), Steady::now()});
    }
    queue.ready.notify_one();
}

// A connection that went stale while unused (the database restarted) fails its first statement
// at once: the job is tried once more on a new connection before it fails. One that ran into
// the time limit is not tried again. Gives what went wrong, nothing when the job ran.
template <class Job>
std::optional<std::string> StorageExecutor::attempt(Slot& connection, Job&& job) {
    for (int attempt = 0;; ++attempt) {
        const auto tried = Steady::now();
        try {
            job(connection.get());
            connection.used();
            return std::nullopt;
        } catch (const std::exception& e) {
            const bool retry = attempt == 0 && !connection.fresh() &&
                               dynamic_cast<const StorageError*>(&e) != nullptr &&
                               Steady::now() - tried < timeout_ / 2;
            connection.failed();
            if (!retry) return std::string(e.what());
        }
    }
}

void StorageExecutor::probe(std::function<void(bool)> done) {
    {
        std::unique_lock lock(mutex_);
        if (writers_stopping_) {
            lock.unlock();
            return done(false);
        }
        probes_.push_back(std::move(done));
    }
    changes_ready_.notify_one();
}

void StorageExecutor::afterDurable(std::function<void()> reply) {
    {
        std::lock_guard lock(mutex_);
        if (synced_ < committed_) {
            after_durable_.emplace_back(committed_, std::move(reply));
            return;
        }
    }
    reply();
}

// A writer's connection opened anew syncs apart as the first one did; the sync already in use
// goes on serving the same database. Runs on the writer's thread, the only one that sets
// `sync_`: the syncer reads it only for batches handed over after it was set.
void StorageExecutor::syncApartIfFresh(Slot& connection, StorageConnection& c) {
    if (!single_writer_ || !connection.fresh()) return;
    std::function<void()> sync = c.syncApart();
    if (!sync_ && syncer_.joinable()) sync_ = std::move(sync);
}

void StorageExecutor::writerLoop(Slot connection) {
    std::vector<Change> batch;
    std::vector<ChangeDone> callbacks;
    std::vector<ChangeDone> late;
    for (;;) {
        std::function<void(bool)> probe;
        {
            std::unique_lock lock(mutex_);
            // A writer that syncs apart commits when the syncer has taken its last commit: at
            // most one commit waits for each sync, and the changes that arrive meanwhile make
            // the next batch larger rather than another commit.
            changes_ready_.wait(lock, [&] {
                return writers_stopping_ || !probes_.empty() ||
                       (!changes_.empty() && (!sync_ || unsynced_.empty()));
            });
            if (!probes_.empty()) {
                probe = std::move(probes_.front());
                probes_.pop_front();
            }
        }
        if (probe) {
            const auto failed = attempt(connection, [&](StorageConnection& c) {
                syncApartIfFresh(connection, c);
                c.probe();
            });
            if (failed) {
                std::fprintf(stderr, "storage cannot write: %s\n", failed->c_str());
                countError("probe");
            }
            probe(!failed);
            continue;
        }
        {
            std::unique_lock lock(mutex_);
            if (changes_.empty()) {
                if (writers_stopping_) return;  // stopping, and nothing left to commit
                continue;
            }
            // Everything that arrived while the last commit was syncing goes into this one;
            // what waited too long is answered as failed, its client has given up or resends.
            const auto oldest = Steady::now() - timeout_;
            while (!changes_.empty() && batch.size() < max_batch_) {
                PendingChange& next = changes_.front();
                if (next.queued < oldest) {
                    late.push_back(std::move(next.done));
                } else {
                    batch.push_back(std::move(next.change));
                    callbacks.push_back(std::move(next.done));
                }
                changes_.pop_front();
            }
        }
        if (!late.empty()) {
            std::fprintf(stderr, "storage too slow: %zu changes waited too long, not applied\n",
                         late.size());
            countError("timeout");
            std::lock_guard lock(mutex_);
            completed_.push_back(Completed{std::move(late), {}, {}, {}});
            late.clear();
        }
        if (batch.empty()) {
            completed_ready_.notify_one();
            continue;
        }
        Completed done{std::move(callbacks), {}, {}, {}};
        // A batch is safe to run again: it was rolled back, or, had its commit gone through
        // unseen, each change is then recognised as the resend it is.
        bool counted = false;
        const auto began = Steady::now();
        if (const auto failed = attempt(connection, [&](StorageConnection& c) {
                syncApartIfFresh(connection, c);
                // Counted before the commit, so that a read that sees it waits for its sync.
                if (sync_ && !counted) {
                    std::lock_guard lock(mutex_);
                    ++committed_;
                    counted = true;
                }
                done.results = c.apply(batch, clock_());
            })) {
            std::fprintf(stderr, "storage failure, %zu changes not applied: %s\n", batch.size(),
                         failed->c_str());
            countError("write");
        } else if (metrics_ != nullptr) {
            metrics_->committed(batch.size(), Steady::now() - began);
        }
        // Freed with the callbacks, on the completion thread.
        done.changes = std::move(batch);
        batch = {};
        if (counted) {
            // A failed batch goes through the syncer too, so that the count it took is synced.
            {
                std::lock_guard lock(mutex_);
                unsynced_.push_back(std::move(done));
            }
            unsynced_ready_.notify_one();
        } else {
            {
                std::lock_guard lock(mutex_);
                completed_.push_back(std::move(done));
            }
            completed_ready_.notify_one();
        }
        callbacks.clear();
    }
}

void StorageExecutor::syncerLoop() {
    std::deque<Completed> batches;
    for (;;) {
        std::uint64_t upTo = 0;
        {
            std::unique_lock lock(mutex_);
            unsynced_ready_.wait(lock, [&] { return syncer_stopping_ || !unsynced_.empty(); });
            if (unsynced_.empty()) return;
            batches.swap(unsynced_);
            changes_ready_.notify_one();  // the writer may commit the next batch meanwhile
            // Each batch counted in `committed_` is handed over once, in order; one still being
            // committed is not synced by this round.
            upTo = synced_ + batches.size();
        }
        // One sync for every batch committed while the last one ran.
        bool synced = true;
        const auto began = Steady::now();
        try {
            sync_();
            if (metrics_ != nullptr) metrics_->synced(Steady::now() - began);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "storage failure, %zu committed batches not synced: %s\n",
                         batches.size(), e.what());
            countError("sync");
            synced = false;
        }
        {
            std::lock_guard lock(mutex_);
            for (Completed& done : batches) {
                // Answered as failed: the clients send them again, and a resend is recognised.
                if (!synced) done.results.clear();
                completed_.push_back(std::move(done));
            }
            // Reads are not held back by a disk that fails: they show what the database holds.
            synced_ = upTo;
            Completed replies;
            while (!after_durable_.empty() && after_durable_.front().first <= synced_) {
                replies.after_durable.push_back(std::move(after_durable_.front().second));
                after_durable_.pop_front();
            }
            if (!replies.after_durable.empty()) completed_.push_back(std::move(replies));
        }
        completed_ready_.notify_one();
        batches.clear();
    }
}

void StorageExecutor::completionLoop() {
    std::deque<Completed> ready;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            completed_ready_.wait(lock,
                                  [&] { return completion_stopping_ || !completed_.empty(); });
            if (completed_.empty()) return;
            ready.swap(completed_);
        }
        for (Completed& done : ready) {
            for (std::size_t i = 0; i < done.callbacks.size(); ++i) {
                if (done.results.empty())
                    done.callbacks[i](std::nullopt);
                else
                    done.callbacks[i](std::move(done.results[i]));
            }
            for (auto& reply : done.after_durable) reply();
        }
        ready.clear();
    }
}

void StorageExecutor::readerLoop(Slot connection, ReadQueue& queue) {
    for (;;) {
        PendingRead job;
        {
            std::unique_lock lock(mutex_);
            queue.ready.wait(lock, [&] { return readers_stopping_ || !queue.jobs.empty(); });
            if (queue.jobs.empty()) return;
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        if (job.queued < Steady::now() - timeout_) {
            std::fprintf(stderr, "storage too slow: a read waited too long, not run\n");
            countError("timeout");
            job.failed();
            continue;
        }
        if (const auto failed = attempt(connection, job.read)) {
            std::fprintf(stderr, "storage failure in a read: %s\n", failed->c_str());
            countError("read");
            job.failed();
        }
    }
}

}  // namespace kvserver
