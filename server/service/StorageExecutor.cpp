#include "server/service/StorageExecutor.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace kvserver {

std::int64_t systemNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

StorageExecutor::StorageExecutor(Storage& storage, std::size_t readers, Clock clock,
                                 std::chrono::milliseconds timeout)
    : storage_(storage),
      max_batch_(storage.maxBatch() == 0 ? 1 : storage.maxBatch()),
      clock_(std::move(clock)),
      timeout_(timeout) {
    std::vector<std::unique_ptr<StorageConnection>> writers, readerConnections;
    for (std::size_t i = 0; i < storage.writers(); ++i) writers.push_back(storage.connect());
    for (std::size_t i = 0; i < readers; ++i) readerConnections.push_back(storage.connect());
    if (writers.size() == 1) sync_ = writers.front()->syncApart();
    completion_ = std::thread([this] { completionLoop(); });
    if (sync_) syncer_ = std::thread([this] { syncerLoop(); });
    for (auto& c : writers) {
        writers_.emplace_back(
            [this, c = std::move(c)]() mutable { writerLoop(Slot(storage_, std::move(c))); });
    }
    for (auto& c : readerConnections) {
        readers_.emplace_back(
            [this, c = std::move(c)]() mutable { readerLoop(Slot(storage_, std::move(c))); });
    }
}

StorageExecutor::~StorageExecutor() {
    {
        std::lock_guard lock(mutex_);
        readers_stopping_ = true;
    }
    reads_ready_.notify_all();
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
}

void StorageExecutor::change(Change change, ChangeDone done) {
    {
        std::lock_guard lock(mutex_);
        changes_.push_back(PendingChange{std::move(change), std::move(done), Steady::now()});
    }
    changes_ready_.notify_one();
}

void StorageExecutor::read(Read read, std::function<void()> failed) {
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(PendingRead{std::move(read), std::move(failed), Steady::now()});
    }
    reads_ready_.notify_one();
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

void StorageExecutor::writerLoop(Slot connection) {
    std::vector<Change> batch;
    std::vector<ChangeDone> callbacks;
    std::vector<ChangeDone> late;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changes_ready_.wait(lock, [&] { return writers_stopping_ || !changes_.empty(); });
            if (changes_.empty()) return;  // stopping, and nothing left to commit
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
            std::lock_guard lock(mutex_);
            completed_.push_back(Completed{std::move(late), {}, {}});
            late.clear();
        }
        if (batch.empty()) {
            completed_ready_.notify_one();
            continue;
        }
        Completed done{std::move(callbacks), {}, {}};
        // As for reads, a stale connection gets a second try on a new one. A batch is safe to
        // run again: it was rolled back, or, had its commit gone through unseen, each change is
        // then recognised as the resend it is.
        for (int attempt = 0;; ++attempt) {
            try {
                StorageConnection& writer = connection.get();
                // A connection opened anew syncs apart as the first one did; the sync already
                // in use goes on serving the same database.
                if (sync_ && connection.fresh()) writer.syncApart();
                done.results = writer.apply(batch, clock_());
                connection.used();
                break;
            } catch (const std::exception& e) {
                const bool retry = attempt == 0 && !connection.fresh() &&
                                   dynamic_cast<const StorageError*>(&e) != nullptr;
                connection.failed();
                if (retry) continue;
                std::fprintf(stderr, "storage failure, %zu changes not applied: %s\n", batch.size(),
                             e.what());
                break;
            }
        }
        if (sync_ && !done.results.empty()) {
            {
                std::lock_guard lock(mutex_);
                unsynced_.push_back(std::move(done));
                ++committed_;
            }
            unsynced_ready_.notify_one();
        } else {
            {
                std::lock_guard lock(mutex_);
                completed_.push_back(std::move(done));
            }
            completed_ready_.notify_one();
        }
        batch.clear();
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
            upTo = committed_;
        }
        // One sync for every batch committed while the last one ran.
        bool synced = true;
        try {
            sync_();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "storage failure, %zu committed batches not synced: %s\n",
                         batches.size(), e.what());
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

void StorageExecutor::readerLoop(Slot connection) {
    for (;;) {
        PendingRead job;
        {
            std::unique_lock lock(mutex_);
            reads_ready_.wait(lock, [&] { return readers_stopping_ || !reads_.empty(); });
            if (reads_.empty()) return;
            job = std::move(reads_.front());
            reads_.pop_front();
        }
        if (job.queued < Steady::now() - timeout_) {
            std::fprintf(stderr, "storage too slow: a read waited too long, not run\n");
            job.failed();
            continue;
        }
        // A connection that went stale while unused (the database restarted) fails its first
        // statement: the read is tried once more on a new connection before it fails.
        for (int attempt = 0;; ++attempt) {
            try {
                job.read(connection.get());
                connection.used();
                break;
            } catch (const std::exception& e) {
                const bool retry = attempt == 0 && !connection.fresh() &&
                                   dynamic_cast<const StorageError*>(&e) != nullptr;
                connection.failed();
                if (retry) continue;
                std::fprintf(stderr, "storage failure in a read: %s\n", e.what());
                job.failed();
                break;
            }
        }
    }
}

}  // namespace kvserver
