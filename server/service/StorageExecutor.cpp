#include "server/service/StorageExecutor.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace kvserver {

std::int64_t systemNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

StorageExecutor::StorageExecutor(Storage& storage, std::size_t readers, Clock clock)
    : max_batch_(storage.maxBatch() == 0 ? 1 : storage.maxBatch()), clock_(std::move(clock)) {
    std::vector<std::unique_ptr<StorageConnection>> writers, readerConnections;
    for (std::size_t i = 0; i < storage.writers(); ++i) writers.push_back(storage.connect());
    for (std::size_t i = 0; i < readers; ++i) readerConnections.push_back(storage.connect());
    completion_ = std::thread([this] { completionLoop(); });
    for (auto& c : writers)
        writers_.emplace_back([this, c = std::move(c)]() mutable { writerLoop(std::move(c)); });
    for (auto& c : readerConnections)
        readers_.emplace_back([this, c = std::move(c)]() mutable { readerLoop(std::move(c)); });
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
        changes_.push_back(PendingChange{std::move(change), std::move(done)});
    }
    changes_ready_.notify_one();
}

void StorageExecutor::read(Read read, std::function<void()> failed) {
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(PendingRead{std::move(read), std::move(failed)});
    }
    reads_ready_.notify_one();
}

void StorageExecutor::writerLoop(std::unique_ptr<StorageConnection> connection) {
    std::vector<Change> batch;
    std::vector<ChangeDone> callbacks;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changes_ready_.wait(lock, [&] { return writers_stopping_ || !changes_.empty(); });
            if (changes_.empty()) return;  // stopping, and nothing left to commit
            // Everything that arrived while the last commit was syncing goes into this one.
            while (!changes_.empty() && batch.size() < max_batch_) {
                batch.push_back(std::move(changes_.front().change));
                callbacks.push_back(std::move(changes_.front().done));
                changes_.pop_front();
            }
        }
        Completed done{std::move(callbacks), {}};
        try {
            done.results = connection->apply(batch, clock_());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "storage failure, %zu changes not applied: %s\n", batch.size(),
                         e.what());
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

void StorageExecutor::readerLoop(std::unique_ptr<StorageConnection> connection) {
    for (;;) {
        PendingRead job;
        {
            std::unique_lock lock(mutex_);
            reads_ready_.wait(lock, [&] { return readers_stopping_ || !reads_.empty(); });
            if (reads_.empty()) return;
            job = std::move(reads_.front());
            reads_.pop_front();
        }
        try {
            job.read(*connection);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "storage failure in a read: %s\n", e.what());
            job.failed();
        }
    }
}

}  // namespace kvserver
