// The hub against the memory store, with watchers that record the events they are handed.
#include "server/live/ChangeHub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "Classes/Protocol.h"
#include "server/live/EventText.h"
#include "server/storage/MemoryStorage.h"
#include "tests/server/ForwardingConnection.h"

namespace kvserver::live {

namespace {

using namespace std::chrono_literals;

class RecordingWatcher final : public Watcher {
  public:
    // Framed as the SSE streams frame what they are handed.
    void send(Handout handout, bool more) override {
        const Piece piece = eventBytes(handout);
        std::lock_guard lock(mutex_);
        text_.append(piece.bytes);
        owners_.insert(piece.owner.get());
        if (more) ++unresumed_;
    }
    void drop() override { dropped_ = true; }

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // The ids of the change events received, in order.
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        const std::string all = text();
        for (std::size_t at = all.find("id: "); at != std::string::npos;
             at = all.find("id: ", at + 1))
            out.push_back(std::stoll(all.substr(at + 4)));
        return out;
    }
    int takeUnresumed() {
        std::lock_guard lock(mutex_);
        return std::exchange(unresumed_, 0);
    }
    std::set<const void*> owners() {
        std::lock_guard lock(mutex_);
        return owners_;
    }

  private:
    std::mutex mutex_;
    std::string text_;
    std::set<const void*> owners_;
    int unresumed_ = 0;
    bool dropped_ = false;
};

// Polls `done` for up to five seconds.
template <class Done>
bool eventually(Done done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class HubFixture {
  public:
    explicit HubFixture(std::size_t read_limit = 512)
        : hub(executor, ChangeHub::Options{read_limit, read_limit, 1h, 1ms, 50ms}) {}
    HubFixture(ChangeHub::Options options, ByteBudget* budget) : hub(executor, options, budget) {}

    // Appends a stroke to "c" and hints the hub, as the service does.
    std::int64_t append(std::int64_t client_time) {
        KVStroke s;
        s.user_name = "a@1";
        s.client_time = client_time;
        s.points_x = {1, 2};
        s.points_y = {3, 4};
        Change change{Change::Kind::Append, "c", s, protocol::appendCommand("c", s)};
        const std::int64_t seq = db->apply({change}, 1000 + client_time).at(0).seq;
        hub.changed("c", seq);
        return seq;
    }

    std::unique_ptr<Storage> storage = makeMemoryStorage();
    std::unique_ptr<StorageConnection> db = storage->connect();
    StorageExecutor executor{*storage, 2, [] { return std::int64_t(1000); }};
    ChangeHub hub;
};

using Ids = std::vector<std::int64_t>;

TEST(ChangeHub, EveryWatcherGetsTheSameBytesOfOneRead) {
    HubFixture f;
    const std::int64_t first = f.append(1);
    std::vector<std::shared_ptr<RecordingWatcher>> watchers;
    for (int i = 0; i < 3; ++i) {
        watchers.push_back(std::make_shared<RecordingWatcher>());
        // After the number the canvas stands at, named: a watcher that starts from wherever the
        // canvas is when the hub looks could start after the next append, which the test makes
        // at once.
        f.hub.watch(watchers.back(), "c", first);
    }
    ASSERT_TRUE(
        eventually([&] { return watchers[0]->text().find("data: 3\n") != std::string::npos; }));
    f.append(2);
    f.append(3);
    for (auto& w : watchers) {
        ASSERT_TRUE(eventually([&] { return w->ids().size() == 2; }));
        EXPECT_EQ(w->ids(), (Ids{2, 3}));
        EXPECT_EQ(w->text(), watchers[0]->text());
    }
    // One string for the change events, whoever got them; and the counts apart.
    std::set<const void*> shared = watchers[0]->owners();
    for (auto& w : watchers) EXPECT_EQ(w->owners(), shared);
    for (auto& w : watchers) f.hub.unwatch(w.get(), "c");
}

TEST(ChangeHub, AResumingWatcherIsCaughtUpInPartsThenLive) {
    HubFixture f(2);
    for (int i = 1; i <= 5; ++i) f.append(i);
    auto early = std::make_shared<RecordingWatcher>();
    f.hub.watch(early, "c", 0);
    // A part at a time: the next is read only once the last one is written.
    ASSERT_TRUE(eventually([&] { return early->ids().size() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(early->ids(), (Ids{1, 2}));
    for (const std::size_t have : {2, 4, 5}) {
        ASSERT_TRUE(eventually([&] { return early->ids().size() == have; }));
        ASSERT_TRUE(eventually([&] { return early->takeUnresumed() == 1; }));
        f.hub.resume(early.get(), "c");
    }
    EXPECT_EQ(early->ids(), (Ids{1, 2, 3, 4, 5}));
    // Changes made during and after the catch-up come once each, in order.
    f.append(6);
    f.append(7);
    ASSERT_TRUE(eventually([&] { return early->ids().size() == 7; }));
    EXPECT_EQ(early->ids(), (Ids{1, 2, 3, 4, 5, 6, 7}));

    // A start the storage has but the hub has not read yet is trusted; one beyond what the
    // storage has is from another history, and the watcher gets what this one has after it.
    KVStroke unhinted;
    unhinted.user_name = "b@1";
    unhinted.client_time = 8;
    f.db->apply(
        {Change{Change::Kind::Append, "c", unhinted, protocol::appendCommand("c", unhinted)}},
        2000);
    auto ahead = std::make_shared<RecordingWatcher>();
    auto stray = std::make_shared<RecordingWatcher>();
    f.hub.watch(ahead, "c", 8);
    f.hub.watch(stray, "c", 50);
    ASSERT_TRUE(eventually([&] { return stray->text().find("data: 3\n") != std::string::npos; }));
    std::this_thread::sleep_for(50ms);
    f.append(9);
    ASSERT_TRUE(eventually([&] { return ahead->ids().size() == 1 && stray->ids().size() == 1; }));
    EXPECT_EQ(ahead->ids(), (Ids{9}));
    EXPECT_EQ(stray->ids(), (Ids{9}));
    ASSERT_TRUE(eventually([&] { return early->ids().size() == 9; }));
    EXPECT_EQ(early->ids(), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (Watcher* w : {static_cast<Watcher*>(early.get()), static_cast<Watcher*>(ahead.get()),
                       static_cast<Watcher*>(stray.get())})
        f.hub.unwatch(w, "c");
}

// Reads of a few bytes end with their first change, and none starts while the budget has no
// room for it; what was read is counted in the budget while anyone holds it.
TEST(ChangeHub, ReadsEndAtTheirBytesAndWaitForRoomInTheBudget) {
    ByteBudget budget(1 << 20);
    ChangeHub::Options options{512, 512, 1h, 1ms, 50ms};
    options.read_bytes = options.catch_up_bytes = 1;
    options.largest_change = 1000;
    options.room_retry = 5ms;
    HubFixture f(options, &budget);
    for (int i = 1; i <= 3; ++i) f.append(i);
    ByteBudget::Hold full = budget.count(budget.cap());
    auto w = std::make_shared<RecordingWatcher>();
    f.hub.watch(w, "c", 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(w->ids(), Ids{});
    full.resize(0);
    for (const std::size_t have : {1, 2, 3}) {
        ASSERT_TRUE(eventually([&] { return w->ids().size() == have; }));
        ASSERT_TRUE(eventually([&] { return w->takeUnresumed() == 1; }));
        f.hub.resume(w.get(), "c");
    }
    // Live: a burst is read a change at a time, each read waiting for room.
    full.resize(budget.cap());
    f.append(4);
    f.append(5);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(w->ids(), (Ids{1, 2, 3}));
    full.resize(0);
    ASSERT_TRUE(eventually([&] { return w->ids().size() == 5; }));
    EXPECT_EQ(w->ids(), (Ids{1, 2, 3, 4, 5}));
    EXPECT_TRUE(eventually([&] { return budget.held() == 0; })) << budget.held();
    f.hub.unwatch(w.get(), "c");
}

TEST(ChangeHub, ARefreshFindsChangesNobodyHinted) {
    HubFixture f;
    auto w = std::make_shared<RecordingWatcher>();
    f.hub.watch(w, "c", std::nullopt);
    ASSERT_TRUE(eventually([&] { return w->text().find("data: 1\n") != std::string::npos; }));
    KVStroke s;
    s.user_name = "b@1";
    s.client_time = 5;
    f.db->apply({Change{Change::Kind::Append, "c", s, protocol::appendCommand("c", s)}}, 9);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(w->ids(), Ids{});
    f.hub.refresh();
    ASSERT_TRUE(eventually([&] { return w->ids().size() == 1; }));
    EXPECT_EQ(w->ids(), Ids{1});
    f.hub.unwatch(w.get(), "c");
}

// The memory store behind a single writer that syncs apart from its commits, each sync waiting
// while `held`.
class HeldSyncStorage final : public Storage {
  public:
    std::unique_ptr<StorageConnection> connect() override {
        return std::make_unique<Connection>(*this, inner_->connect());
    }
    std::size_t writers() const override { return 1; }
    std::size_t maxBatch() const override { return 16; }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until a sync has begun.
    bool awaitSync() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return syncs_ > 0; });
    }

  private:
    class Connection final : public ForwardingConnection {
      public:
        Connection(HeldSyncStorage& owner, std::unique_ptr<StorageConnection> inner)
            : ForwardingConnection(std::move(inner)), owner_(owner) {}
        std::function<void()> syncApart() override {
            return [&owner = owner_] {
                std::unique_lock lock(owner.mutex_);
                ++owner.syncs_;
                owner.changed_.notify_all();
                owner.changed_.wait(lock, [&] { return !owner.held_; });
            };
        }

      private:
        HeldSyncStorage& owner_;
    };

    std::unique_ptr<Storage> inner_ = makeMemoryStorage();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int syncs_ = 0;
};

// A change committed and not yet synced could still be lost to a crash: no watcher is sent it,
// whether a hint makes the hub read it or a watcher starts before it, until its sync is done.
TEST(ChangeHub, AChangeIsSentOnlyOnceItIsSynced) {
    HeldSyncStorage storage;
    StorageExecutor executor(storage, 2, [] { return std::int64_t(1000); });
    ChangeHub hub(executor, ChangeHub::Options{512, 512, 1h, 1ms, 50ms});
    auto live = std::make_shared<RecordingWatcher>();
    hub.watch(live, "c", std::nullopt);
    ASSERT_TRUE(eventually([&] { return live->text().find("data: 1\n") != std::string::npos; }));

    storage.hold();
    KVStroke s;
    s.user_name = "a@1";
    s.client_time = 1;
    std::promise<std::int64_t> answered;
    executor.change(Change{Change::Kind::Append, "c", s, protocol::appendCommand("c", s)},
                    [&](std::optional<CatchUp> r) { answered.set_value(r ? r->seq : -1); });
    ASSERT_TRUE(storage.awaitSync());  // committed, its sync held
    hub.changed("c", 1);               // as another process's hint would
    auto fresh = std::make_shared<RecordingWatcher>();
    hub.watch(fresh, "c", std::int64_t(0));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(live->ids(), Ids{});
    EXPECT_EQ(fresh->ids(), Ids{});

    storage.release();
    EXPECT_EQ(answered.get_future().get(), 1);
    for (auto* w : {live.get(), fresh.get()}) {
        ASSERT_TRUE(eventually([&] { return w->ids().size() == 1; }));
        EXPECT_EQ(w->ids(), Ids{1});
    }
    hub.unwatch(live.get(), "c");
    hub.unwatch(fresh.get(), "c");
}

// Presence is this process's checked users and those other processes announce, each once; this
// process announces its own users alone.
TEST(ChangeHub, PresenceIsTheUnionOfEveryProcesssUsersAndOnlyOursAreAnnounced) {
    HubFixture f;
    std::mutex mutex;
    std::vector<std::string> announced;
    f.hub.announceTo(
        [&](std::string_view canvas, std::size_t count, const std::vector<std::string>& users) {
            std::string line = std::string(canvas) + " " + std::to_string(count);
            for (const std::string& u : users) line += " " + u;
            std::lock_guard lock(mutex);
            announced.push_back(line);
        });
    const auto last = [&] {
        std::lock_guard lock(mutex);
        return announced.empty() ? std::string() : announced.back();
    };
    auto anna = std::make_shared<RecordingWatcher>(), bert = std::make_shared<RecordingWatcher>();
    auto unnamed = std::make_shared<RecordingWatcher>();
    for (auto* w : {&anna, &bert, &unnamed}) f.hub.watch(*w, "c", std::nullopt);
    f.hub.identify(bert.get(), "c", "bert@2");
    f.hub.identify(anna.get(), "c", "anna@1");
    f.hub.watchersElsewhere("c", "other", 2, {"bert@2", "carl@3"});
    const std::string all = "event: presence\ndata: 5 anna@1 bert@2 carl@3\n\n";
    ASSERT_TRUE(eventually([&] { return unnamed->text().find(all) != std::string::npos; }))
        << unnamed->text();
    EXPECT_TRUE(eventually([&] { return last() == "c 3 anna@1 bert@2"; })) << last();

    f.hub.unwatch(anna.get(), "c");
    f.hub.watchersElsewhere("c", "other", 0);
    const std::string left = "event: presence\ndata: 2 bert@2\n\n";
    EXPECT_TRUE(eventually([&] { return unnamed->text().find(left) != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return last() == "c 2 bert@2"; })) << last();
    f.hub.announceTo({});
}

// A preview goes to every watcher but the painter's own; one that finds no room in the budget
// goes to nobody and is counted.
TEST(ChangeHub, APreviewGoesToTheOtherWatchersWithinTheBudget) {
    ByteBudget budget(1 << 20);
    HubFixture f(ChangeHub::Options{512, 512, 1h, 1ms, 50ms}, &budget);
    auto painter = std::make_shared<RecordingWatcher>(),
         other = std::make_shared<RecordingWatcher>();
    f.hub.watch(painter, "c", std::nullopt);
    f.hub.watch(other, "c", std::nullopt);
    f.hub.identify(painter.get(), "c", "anna@1");
    EXPECT_EQ(f.hub.preview("elsewhere", "anna@1", "elsewhere: preview: 0 points: 1-2"), 0u);
    EXPECT_EQ(f.hub.preview("c", "anna@1", "c: preview: 0 points: 1-2"), 1u);
    const std::string event = "event: preview\ndata: c: preview: 0 points: 1-2\n\n";
    EXPECT_TRUE(eventually([&] { return other->text().find(event) != std::string::npos; }));
    EXPECT_EQ(painter->text().find("preview"), std::string::npos);
    EXPECT_EQ(f.hub.previewsDropped(), 0u);

    ByteBudget::Hold full = budget.count(budget.cap());
    EXPECT_EQ(f.hub.preview("c", "bert@2", "c: preview: 3 points: 1-2"), 0u);
    EXPECT_EQ(f.hub.previewsDropped(), 2u);
}

}  // namespace

}  // namespace kvserver::live
