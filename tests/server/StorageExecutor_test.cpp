#include "server/service/StorageExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Classes/Protocol.h"
#include "server/storage/MemoryStorage.h"

namespace kvserver {

namespace {

// A storage that forwards to the memory store, records the size of every batch, and fails
// every batch while `failing` is set.
class RecordingStorage final : public Storage {
  public:
    std::unique_ptr<StorageConnection> connect() override {
        return std::make_unique<Connection>(*this, inner_->connect());
    }
    std::size_t writers() const override { return 1; }
    std::size_t maxBatch() const override { return 16; }

    std::mutex mutex;
    std::vector<std::size_t> batches;
    std::atomic<bool> failing{false};

  private:
    class Connection final : public StorageConnection {
      public:
        Connection(RecordingStorage& owner, std::unique_ptr<StorageConnection> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        std::vector<CatchUp> apply(const std::vector<Change>& changes,
                                   std::int64_t now_ms) override {
            {
                std::lock_guard lock(owner_.mutex);
                owner_.batches.push_back(changes.size());
            }
            // Long enough for the other clients' changes to queue up behind this batch.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (owner_.failing) throw StorageError("the disk is full");
            return inner_->apply(changes, now_ms);
        }
        std::optional<std::vector<std::string>> strokes(std::string_view canvas) override {
            return inner_->strokes(canvas);
        }
        std::optional<std::int64_t> sequence(std::string_view canvas) override {
            return inner_->sequence(canvas);
        }
        std::optional<kvserver::PictureStrokes> strokesSince(std::string_view canvas,
                                                             std::int64_t since) override {
            return inner_->strokesSince(canvas, since);
        }
        std::vector<std::string> searchCanvases(std::string_view nickname,
                                                std::size_t limit) override {
            return inner_->searchCanvases(nickname, limit);
        }

      private:
        RecordingStorage& owner_;
        std::unique_ptr<StorageConnection> inner_;
    };
    std::unique_ptr<Storage> inner_ = makeMemoryStorage();
};

Change append(const std::string& user, std::int64_t client_time) {
    KVStroke stroke;
    stroke.user_name = user;
    stroke.client_time = client_time;
    std::string command = protocol::appendCommand("c", stroke);
    return Change{Change::Kind::Append, std::string(1, 'c'), std::move(stroke), std::move(command)};
}

TEST(StorageExecutor, GroupsConcurrentChangesAndHandsEachItsOwnResult) {
    RecordingStorage storage;
    std::atomic<std::int64_t> clock{1000};
    StorageExecutor executor(storage, 1, [&] { return clock++; });
    constexpr int kClients = 8, kChanges = 25;
    std::vector<std::thread> clients;
    std::atomic<int> mismatches{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string user = std::string("u@") + char('0' + c);
            for (int i = 1; i <= kChanges; ++i) {
                std::promise<std::optional<CatchUp>> reply;
                executor.change(append(user, i),
                                [&](std::optional<CatchUp> r) { reply.set_value(std::move(r)); });
                const std::optional<CatchUp> got = reply.get_future().get();
                // The stroke just stored is the last one of its own reply.
                const KVStroke last(got ? got->strokes.back() : std::string());
                if (last.user_name != user || last.client_time != i) ++mismatches;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(mismatches, 0);
    std::lock_guard lock(storage.mutex);
    std::size_t total = 0, largest = 0;
    for (const std::size_t b : storage.batches) {
        total += b;
        largest = std::max(largest, b);
    }
    EXPECT_EQ(total, std::size_t(kClients * kChanges));
    EXPECT_GT(largest, 1u) << "no two changes were ever committed together";
    EXPECT_LE(largest, storage.maxBatch());
}

TEST(StorageExecutor, AFailedBatchFailsEveryChangeInIt) {
    RecordingStorage storage;
    storage.failing = true;
    StorageExecutor executor(storage, 1, [] { return std::int64_t(1000); });
    std::vector<std::promise<bool>> answered(4);
    for (std::size_t i = 0; i < answered.size(); ++i) {
        executor.change(append("u@1", std::int64_t(i)),
                        [&, i](std::optional<CatchUp> r) { answered[i].set_value(r.has_value()); });
    }
    for (auto& a : answered) EXPECT_FALSE(a.get_future().get());
    // A read that fails answers through its own failure path.
    std::promise<bool> readFailed;
    executor.read([](StorageConnection&) { throw StorageError("gone"); },
                  [&] { readFailed.set_value(true); });
    EXPECT_TRUE(readFailed.get_future().get());
}

}  // namespace

}  // namespace kvserver
