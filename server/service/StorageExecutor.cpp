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
    completion_ = std::thread([this] { completionLoop(); });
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
            completed_.push_back(Completed{std::move(late), {}});
            late.clear();
        }
        if (batch.empty()) {
            completed_ready_.notify_one();
            continue;
        }
        Completed done{std::move(callbacks), {}};
        // As for reads, a stale connection gets a second try on a new one. A batch is safe to
        // run again: it was rolled back, or, had its commit gone through unseen, each change is
        // then recognised as the resend it is.
        for (int attempt = 0;; ++attempt) {
            const auto tried = Steady::now();
            try {
                done.results = connection.get().apply(batch, clock_());
                connection.used();
                break;
            } catch (const std::exception& e) {
                const bool retry = attempt == 0 && !connection.fresh() &&
                                   dynamic_cast<const StorageError*>(&e) != nullptr &&
                                   Steady::now() - tried < timeout_ / 2;
                connection.failed();
                if (retry) continue;
                std::fprintf(stderr, "storage failure, %zu changes not applied: %s\n", batch.size(),
                             e.what());
                break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            completed_.push_back(std::move(done));
        }
        completed_ready_.notify_one();
        batch.clear();
        callbacks.clear();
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
            const auto tried = Steady::now();
            try {
                job.read(connection.get());
                connection.used();
                break;
            } catch (const std::exception& e) {
                const bool retry = attempt == 0 && !connection.fresh() &&
                                   dynamic_cast<const StorageError*>(&e) != nullptr &&
                                   Steady::now() - tried < timeout_ / 2;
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
