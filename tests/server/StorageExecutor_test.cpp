#include "server/service/StorageExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Classes/Protocol.h"
#include "server/storage/MemoryStorage.h"
#include "tests/server/ForwardingConnection.h"

namespace kvserver {

namespace {

// A storage that forwards to the memory store, records the size of every batch, and fails
// every batch while `failing` is set. With `sync_apart` its writer syncs apart from its
// commits: each sync is logged in `events` beside the commits, waits while `sync_held`, and
// fails while `sync_failing`; a commit seen by the others waits to return while `commit_held`.
class RecordingStorage final : public Storage {
  public:
    std::unique_ptr<StorageConnection> connect() override {
        return std::make_unique<Connection>(*this, inner_->connect());
    }
    std::size_t writers() const override { return 1; }
    std::size_t maxBatch() const override { return 16; }

    std::mutex mutex;
    std::condition_variable sync_released;
    std::vector<std::size_t> batches;
    std::vector<std::string> events;
    std::atomic<bool> failing{false};
    bool sync_apart = false;
    bool sync_held = false;    // under mutex
    bool commit_held = false;  // under mutex
    std::atomic<bool> sync_failing{false};

    void event(const std::string& what) {
        std::lock_guard lock(mutex);
        events.push_back(what);
    }
    void releaseSync() {
        {
            std::lock_guard lock(mutex);
            sync_held = false;
            commit_held = false;
        }
        sync_released.notify_all();
    }

  private:
    class Connection final : public ForwardingConnection {
      public:
        Connection(RecordingStorage& owner, std::unique_ptr<StorageConnection> inner)
            : ForwardingConnection(std::move(inner)), owner_(owner) {}
        std::vector<CatchUp> apply(const std::vector<Change>& changes,
                                   std::int64_t now_ms) override {
            {
                std::lock_guard lock(owner_.mutex);
                owner_.batches.push_back(changes.size());
            }
            // Long enough for the other clients' changes to queue up behind this batch.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (owner_.failing) throw StorageError("the disk is full");
            auto results = inner().apply(changes, now_ms);
            std::unique_lock lock(owner_.mutex);
            owner_.events.push_back("commit");
            owner_.sync_released.notify_all();
            owner_.sync_released.wait(lock, [&] { return !owner_.commit_held; });
            return results;
        }
        std::function<void()> syncApart() override {
            if (!owner_.sync_apart) return {};
            return [&owner = owner_] {
                std::unique_lock lock(owner.mutex);
                owner.events.push_back("sync");
                owner.sync_released.notify_all();
                owner.sync_released.wait(lock, [&] { return !owner.sync_held; });
                if (owner.sync_failing) throw StorageError("the disk went away");
            };
        }

      private:
        RecordingStorage& owner_;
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

// What a caller's callbacks hold (a connection, in the server) is let go by the time stop()
// returns: every job queued ran and answered, and a job given later fails at once, on the
// caller's thread, without being kept.
TEST(StorageExecutor, StopAnswersEveryQueuedJobAndKeepsNoCallback) {
    RecordingStorage storage;
    storage.commit_held = true;
    StorageExecutor executor(storage, 1, [] { return std::int64_t(1000); });
    const auto held = std::make_shared<int>(0);
    std::atomic<int> changed{0}, read{0};
    executor.change(append("u@1", 1),
                    [&, held](std::optional<CatchUp> r) { changed += r ? 1 : 0; });
    {
        std::unique_lock lock(storage.mutex);
        ASSERT_TRUE(storage.sync_released.wait_for(lock, std::chrono::seconds(30),
                                                   [&] { return !storage.events.empty(); }));
    }
    // Queued behind the commit that is held.
    for (int i = 2; i <= 4; ++i)
        executor.change(append("u@1", i),
                        [&, held](std::optional<CatchUp> r) { changed += r ? 1 : 0; });
    executor.read([&, held](StorageConnection&) { ++read; }, [held] {});
    std::thread stopper([&] { executor.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    storage.releaseSync();
    stopper.join();
    EXPECT_EQ(changed, 4);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(held.use_count(), 1) << "a callback outlived stop()";

    const auto caller = std::this_thread::get_id();
    std::thread::id answered_on;
    bool failed = false;
    executor.change(append("u@1", 5), [&, held](std::optional<CatchUp> r) {
        answered_on = std::this_thread::get_id();
        failed = !r;
    });
    EXPECT_TRUE(failed);
    EXPECT_EQ(answered_on, caller);
    bool read_failed = false, probed = true;
    executor.read([held](StorageConnection&) {}, [&, held] { read_failed = true; });
    executor.probe([&, held](bool ok) { probed = ok; });
    EXPECT_TRUE(read_failed);
    EXPECT_FALSE(probed);
    EXPECT_EQ(held.use_count(), 1);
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

// A storage whose connections all break when `generation` moves on (a database restart), and
// that cannot be reached at all while `down` is set.
class RestartingStorage final : public Storage {
  public:
    std::unique_ptr<StorageConnection> connect() override {
        if (down) throw StorageError("connection refused");
        ++connects;
        return std::make_unique<Connection>(*this, inner_->connect());
    }
    std::size_t writers() const override { return 1; }
    std::size_t maxBatch() const override { return 16; }

    std::atomic<int> generation{0};
    std::atomic<bool> down{false};
    std::atomic<int> connects{0};

  private:
    class Connection final : public ForwardingConnection {
      public:
        Connection(RestartingStorage& owner, std::unique_ptr<StorageConnection> inner)
            : ForwardingConnection(std::move(inner)),
              owner_(owner),
              generation_(owner.generation) {}

      private:
        void beforeEachCall() override {
            if (owner_.down || generation_ != owner_.generation)
                throw StorageError("server closed the connection unexpectedly");
        }
        RestartingStorage& owner_;
        const int generation_;
    };
    std::unique_ptr<Storage> inner_ = makeMemoryStorage();
};

// Whether a read got through (true) or answered through its failure path (false).
bool readThrough(StorageExecutor& executor) {
    std::promise<bool> done;
    executor.read(
        [&](StorageConnection& c) {
            c.strokes("c");
            done.set_value(true);
        },
        [&] { done.set_value(false); });
    return done.get_future().get();
}

bool changeThrough(StorageExecutor& executor, std::int64_t client_time) {
    std::promise<bool> done;
    executor.change(append("u@1", client_time),
                    [&](std::optional<CatchUp> r) { done.set_value(r.has_value()); });
    return done.get_future().get();
}

TEST(StorageExecutor, ConnectionsMendAfterTheStorageComesBack) {
    RestartingStorage storage;
    StorageExecutor executor(storage, 1, [] { return std::int64_t(1000); });
    ASSERT_TRUE(changeThrough(executor, 1));
    ASSERT_EQ(storage.connects, 3);  // the writer's, the reader's and the search reader's
    // A restart leaves every connection stale: the first use of each is tried again on a new
    // one, and no client hears of it.
    ++storage.generation;
    EXPECT_TRUE(readThrough(executor));
    EXPECT_TRUE(changeThrough(executor, 2));
    EXPECT_EQ(storage.connects, 5);
    // While the storage cannot be reached every job fails; once it is back, the next succeeds.
    storage.down = true;
    EXPECT_FALSE(readThrough(executor));
    EXPECT_FALSE(changeThrough(executor, 3));
    storage.down = false;
    EXPECT_TRUE(readThrough(executor));
    EXPECT_TRUE(changeThrough(executor, 4));
}

TEST(StorageExecutor, AJobThatWaitedPastTheTimeLimitFailsWithoutRunning) {
    RecordingStorage storage;
    StorageExecutor executor(
        storage, 1, [] { return std::int64_t(1000); }, std::chrono::milliseconds(50));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    // The only reader is held up; the read behind it waits past the limit.
    executor.read(
        [&](StorageConnection&) {
            busy.set_value();
            released.wait();
        },
        [] {});
    busy.get_future().wait();
    std::atomic<bool> ran{false};
    std::promise<bool> late;
    executor.read(
        [&](StorageConnection&) {
            ran = true;
            late.set_value(true);
        },
        [&] { late.set_value(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    release.set_value();
    EXPECT_FALSE(late.get_future().get());
    EXPECT_FALSE(ran);
}

// Searches held up on their reader, more of them than there are readers of any kind, hold up
// no read of a canvas; and reads held up hold up no search.
TEST(StorageExecutor, SearchesAndReadsNeverWaitForEachOther) {
    RecordingStorage storage;
    // Declared before the executor, which runs the searches still queued as it closes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    std::promise<void> releaseReader;
    std::shared_future<void> readerReleased = releaseReader.get_future().share();
    StorageExecutor executor(
        storage, 1, [] { return std::int64_t(1000); }, std::chrono::seconds(10), 1);
    const auto hold = [&](bool first) {
        return [&, first](StorageConnection&) {
            if (first) busy.set_value();
            released.wait();
        };
    };
    for (int i = 0; i < 4; ++i) executor.search(hold(i == 0), [] {});
    busy.get_future().wait();
    std::promise<bool> read;
    executor.read([&](StorageConnection&) { read.set_value(true); },
                  [&] { read.set_value(false); });
    EXPECT_TRUE(read.get_future().get());
    release.set_value();

    executor.read([&](StorageConnection&) { readerReleased.wait(); }, [] {});
    std::promise<bool> search;
    executor.search([&](StorageConnection&) { search.set_value(true); },
                    [&] { search.set_value(false); });
    EXPECT_TRUE(search.get_future().get());
    releaseReader.set_value();
    // The jobs still waking up read the futures above: they finish before those go.
    executor.stop();
}

// A writer that syncs apart: the reply to a change, and a read's reply given to afterDurable,
// wait for the sync that follows the change's commit; a failed sync fails the change (its
// client sends it again) but holds no read back.
TEST(StorageExecutor, RepliesWaitForTheSyncAfterTheCommit) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the sync fails" : "the sync succeeds");
        RecordingStorage storage;
        storage.sync_apart = true;
        storage.sync_held = true;
        storage.sync_failing = fails;
        StorageExecutor executor(storage, 1, [] { return std::int64_t(1000); });
        std::promise<bool> changed, read;
        executor.change(append("u@1", 1), [&](std::optional<CatchUp> r) {
            storage.event("change answered");
            changed.set_value(r.has_value());
        });
        {
            std::unique_lock lock(storage.mutex);
            ASSERT_TRUE(storage.sync_released.wait_for(lock, std::chrono::seconds(30), [&] {
                return !storage.events.empty() && storage.events.back() == "sync";
            }));
        }
        // Committed, not yet synced: a read's reply waits as well.
        executor.read(
            [&](StorageConnection& c) {
                ASSERT_TRUE(c.strokes("c"));
                executor.afterDurable([&] {
                    storage.event("read answered");
                    read.set_value(true);
                });
            },
            [&] { read.set_value(false); });
        storage.event("released");
        storage.releaseSync();
        EXPECT_EQ(changed.get_future().get(), !fails);
        EXPECT_TRUE(read.get_future().get());
        std::lock_guard lock(storage.mutex);
        const auto at = [&](const std::string& e) {
            return std::find(storage.events.begin(), storage.events.end(), e) -
                   storage.events.begin();
        };
        EXPECT_LT(at("commit"), at("sync"));
        EXPECT_LT(at("released"), at("change answered"));
        EXPECT_LT(at("released"), at("read answered"));
    }
}

// While the disk syncs one commit, the writer makes one more and holds what comes after it for
// the next, which then takes all of it in one commit.
TEST(StorageExecutor, CommitsOncePerSyncAndGathersWhatArrivesMeanwhile) {
    RecordingStorage storage;
    storage.sync_apart = true;
    storage.sync_held = true;
    StorageExecutor executor(storage, 1, [] { return std::int64_t(1000); });
    std::atomic<int> answered{0};
    const auto send = [&](std::int64_t client_time) {
        executor.change(append("u@1", client_time), [&](std::optional<CatchUp> r) {
            EXPECT_TRUE(r);
            ++answered;
        });
    };
    const auto waitUntil = [&](auto done) {
        std::unique_lock lock(storage.mutex);
        ASSERT_TRUE(storage.sync_released.wait_for(lock, std::chrono::seconds(30), done));
    };
    send(1);
    waitUntil([&] { return !storage.events.empty() && storage.events.back() == "sync"; });
    send(2);  // committed while the first sync runs
    waitUntil([&] { return storage.events.size() == 3 && storage.events.back() == "commit"; });
    for (std::int64_t t = 3; t <= 5; ++t) send(t);
    storage.releaseSync();
    for (int i = 0; i < 3000 && answered < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered, 5);
    std::lock_guard lock(storage.mutex);
    EXPECT_EQ(storage.batches, (std::vector<std::size_t>{1, 1, 3}));
}

// A read that sees a commit whose apply has not yet returned waits for that commit's sync too.
TEST(StorageExecutor, AReadThatSeesACommitStillReturningWaitsForItsSync) {
    RecordingStorage storage;
    storage.sync_apart = true;
    storage.commit_held = true;
    StorageExecutor executor(storage, 1, [] { return std::int64_t(1000); });
    std::promise<void> changed, read;
    executor.change(append("u@1", 1), [&](std::optional<CatchUp>) { changed.set_value(); });
    {
        std::unique_lock lock(storage.mutex);
        ASSERT_TRUE(storage.sync_released.wait_for(lock, std::chrono::seconds(30), [&] {
            return !storage.events.empty() && storage.events.back() == "commit";
        }));
    }
    executor.read(
        [&](StorageConnection& c) {
            ASSERT_EQ(c.strokes("c")->size(), 1u);
            executor.afterDurable([&] {
                storage.event("read answered");
                read.set_value();
            });
        },
        [&] { read.set_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    storage.event("released");
    storage.releaseSync();
    changed.get_future().get();
    read.get_future().get();
    std::lock_guard lock(storage.mutex);
    EXPECT_EQ(storage.events,
              (std::vector<std::string>{"commit", "released", "sync", "read answered"}));
}

}  // namespace

}  // namespace kvserver
