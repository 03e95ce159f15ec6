#include "tests/server/StorageSuite.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "Classes/Protocol.h"

namespace kvtest {

namespace {

using kvserver::CatchUp;
using kvserver::Change;
using kvserver::StorageConnection;

KVStroke stroke(const std::string& user, std::int64_t client_time, int x = 1) {
    KVStroke s;
    s.user_name = user;
    s.client_time = client_time;
    s.layer = 1;
    s.points_x = {x, x + 1};
    s.points_y = {2, -3};
    return s;
}

// The change a command line makes, as the server's parser hands it over.
Change change(Change::Kind kind, const std::string& canvas, const KVStroke& s) {
    Change c;
    c.kind = kind;
    c.canvas = canvas;
    c.stroke = s;
    c.command = kind == Change::Kind::Append ? protocol::appendCommand(canvas, s)
                                             : protocol::deleteCommand(canvas, s);
    return c;
}

Change append(const std::string& canvas, const KVStroke& s) {
    return change(Change::Kind::Append, canvas, s);
}

Change remove(const std::string& canvas, KVStroke s) {
    s.points_x.clear();
    s.points_y.clear();
    return change(Change::Kind::Delete, canvas, s);
}

Change registration(const std::string& canvas) {
    Change c;
    c.canvas = canvas;
    return c;
}

// The stored text of a stroke: its text form with the server's time.
std::string stored(KVStroke s, std::int64_t server_time) {
    s.server_time = server_time;
    return s.toString();
}

// "user/client_time" of each stroke text, to compare replies at a glance.
std::vector<std::string> keys(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
        const KVStroke s(t);
        out.push_back(s.user_name + "/" + std::to_string(s.client_time));
    }
    return out;
}

using Keys = std::vector<std::string>;

class Fixture {
  public:
    explicit Fixture(const StorageBackend& backend)
        : storage(backend.fresh()), db(storage->connect()) {}

    CatchUp apply(const Change& change, std::int64_t now = 1000) {
        return db->apply({change}, now).at(0);
    }

    std::unique_ptr<kvserver::Storage> storage;
    std::unique_ptr<StorageConnection> db;
};

TEST_P(StorageSuite, ServerTimesIncreaseWithinEachCanvas) {
    Fixture f(*GetParam());
    EXPECT_EQ(f.apply(append("c", stroke("a@1", 10)), 1000).strokes,
              std::vector<std::string>{stored(stroke("a@1", 10), 1000)});
    // The same millisecond, then a clock that went back: still strictly increasing.
    EXPECT_EQ(KVStroke(f.apply(append("c", stroke("a@1", 11)), 1000).strokes.back()).server_time,
              1001);
    EXPECT_EQ(KVStroke(f.apply(append("c", stroke("a@1", 12)), 500).strokes.back()).server_time,
              1002);
    EXPECT_EQ(KVStroke(f.apply(append("c", stroke("a@1", 13)), 7000).strokes.back()).server_time,
              7000);
    // Another canvas has times of its own.
    EXPECT_EQ(KVStroke(f.apply(append("d", stroke("a@1", 14)), 1000).strokes.back()).server_time,
              1000);
}

TEST_P(StorageSuite, EachReplyCarriesWhatTheUserHasNotHadYet) {
    Fixture f(*GetParam());
    EXPECT_EQ(keys(f.apply(append("c", stroke("a@1", 1)), 100).strokes), (Keys{"a@1/1"}));
    // A user new to the canvas gets every live stroke, in key order, its own included.
    EXPECT_EQ(keys(f.apply(append("c", stroke("b@1", 2)), 200).strokes), (Keys{"a@1/1", "b@1/2"}));
    EXPECT_EQ(keys(f.apply(append("c", stroke("a@1", 3)), 300).strokes), (Keys{"b@1/2", "a@1/3"}));
    EXPECT_EQ(keys(f.apply(append("c", stroke("b@1", 4)), 400).strokes), (Keys{"a@1/3", "b@1/4"}));
    // The same user on another canvas is a new user there.
    EXPECT_EQ(keys(f.apply(append("d", stroke("b@1", 5)), 500).strokes), (Keys{"b@1/5"}));
    const auto all = f.db->strokes("c");
    ASSERT_TRUE(all);
    EXPECT_EQ(keys(*all), (Keys{"a@1/1", "b@1/2", "a@1/3", "b@1/4"}));
    EXPECT_FALSE(f.apply(append("c", stroke("a@1", 6))).deleted);
}

TEST_P(StorageSuite, KeyOrderIsServerTimeThenClientTime) {
    Fixture f(*GetParam());
    // Client times that run against the order of arrival.
    f.apply(append("c", stroke("a@1", 900)), 100);
    f.apply(append("c", stroke("b@1", 5)), 100);
    f.apply(append("c", stroke("a@1", 7)), 50);
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"a@1/900", "b@1/5", "a@1/7"}));
}

TEST_P(StorageSuite, AStoredKeyIsNotStoredAgainButComesBack) {
    Fixture f(*GetParam());
    const KVStroke first = stroke("a@1", 1, 10);
    f.apply(append("c", first), 100);
    f.apply(append("c", stroke("b@1", 2)), 200);
    // Same key, other points, other bytes: not a resend, still not stored twice; the stored
    // stroke comes back so that the client can replace its copy.
    const CatchUp again = f.apply(append("c", stroke("a@1", 1, 50)), 300);
    EXPECT_EQ(again.strokes,
              (std::vector<std::string>{stored(first, 100), stored(stroke("b@1", 2), 200)}));
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"a@1/1", "b@1/2"}));
    EXPECT_EQ(f.db->strokes("c")->front(), stored(first, 100));
    // A deleted key stays deleted.
    f.apply(remove("c", first), 400);
    f.apply(append("c", stroke("a@1", 1, 70)), 500);
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"b@1/2"}));
}

TEST_P(StorageSuite, AResendIsNotAppliedAndRepeatsTheLostReply) {
    Fixture f(*GetParam());
    f.apply(append("c", stroke("a@1", 1)), 100);
    const Change b = append("c", stroke("b@1", 2));
    const CatchUp lost = f.apply(b, 200);
    EXPECT_EQ(keys(lost.strokes), (Keys{"a@1/1", "b@1/2"}));
    f.apply(append("c", stroke("a@1", 3)), 300);
    f.apply(remove("c", stroke("a@1", 1)), 350);
    // The reply to the resend starts where the lost one started: it carries everything the
    // lost one carried that is still live, what came since, and the deletion since.
    const CatchUp resent = f.apply(b, 400);
    EXPECT_EQ(keys(resent.strokes), (Keys{"b@1/2", "a@1/3"}));
    EXPECT_TRUE(resent.deleted);
    EXPECT_EQ(keys(f.apply(b, 500).strokes), (Keys{"b@1/2", "a@1/3"}));
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"b@1/2", "a@1/3"}));
    EXPECT_EQ(KVStroke(f.db->strokes("c")->front()).server_time, 200);
    // Once another command came, the old one is new again, and its key is stored already.
    f.apply(append("c", stroke("b@1", 4)), 600);
    EXPECT_EQ(keys(f.apply(b, 700).strokes), (Keys{"b@1/2"}));
}

TEST_P(StorageSuite, ADeleteByItsAuthorReachesTheOthers) {
    Fixture f(*GetParam());
    const KVStroke a1 = stroke("a@1", 1);
    f.apply(append("c", a1), 100);
    f.apply(append("c", stroke("b@1", 2)), 200);
    const CatchUp own = f.apply(remove("c", a1), 300);
    EXPECT_FALSE(own.deleted);  // no echo of the user's own delete
    EXPECT_EQ(keys(own.strokes), (Keys{"b@1/2"}));
    const CatchUp other = f.apply(append("c", stroke("b@1", 3)), 400);
    ASSERT_TRUE(other.deleted);
    EXPECT_EQ(keys({*other.deleted}), (Keys{"a@1/1"}));
    EXPECT_EQ(keys(other.strokes), (Keys{"b@1/3"}));
    EXPECT_FALSE(f.apply(append("c", stroke("b@1", 4)), 500).deleted);  // told once
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"b@1/2", "b@1/3", "b@1/4"}));
}

TEST_P(StorageSuite, DeletingWhatIsNotThereOrNotOnesOwnChangesNothing) {
    Fixture f(*GetParam());
    const KVStroke a1 = stroke("a@1", 1);
    f.apply(append("c", a1), 100);
    f.apply(append("c", stroke("b@1", 2)), 200);
    // b names a's stroke time with its own user id: that is no stroke of b's.
    const CatchUp byOther = f.apply(remove("c", stroke("b@1", 1)), 300);
    EXPECT_TRUE(byOther.strokes.empty());
    EXPECT_FALSE(byOther.deleted);
    f.apply(remove("c", stroke("a@1", 99)), 400);  // absent
    f.apply(remove("c", a1), 500);
    f.apply(remove("c", stroke("a@1", 1, 7)), 600);  // already deleted
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"b@1/2"}));
    // b hears of one deletion and gets nothing else: no number was spent on the others.
    const CatchUp b = f.apply(append("c", stroke("b@1", 3)), 700);
    EXPECT_TRUE(b.deleted);
    EXPECT_EQ(keys(b.strokes), (Keys{"b@1/3"}));
}

TEST_P(StorageSuite, ANewUserHearsOfEarlierDeletions) {
    Fixture f(*GetParam());
    f.apply(append("c", stroke("a@1", 1)), 100);
    f.apply(append("c", stroke("a@1", 2)), 200);
    f.apply(remove("c", stroke("a@1", 1)), 300);
    const CatchUp fresh = f.apply(append("c", stroke("n@1", 3)), 400);
    EXPECT_EQ(keys(fresh.strokes), (Keys{"a@1/2", "n@1/3"}));
    EXPECT_TRUE(fresh.deleted);
    // A canvas without deletions has nothing to tell.
    f.apply(append("e", stroke("a@1", 1)), 100);
    EXPECT_FALSE(f.apply(append("e", stroke("n@1", 5)), 400).deleted);
}

TEST_P(StorageSuite, ALongAbsenceIsCaughtUpInFull) {
    // More changes between two replies of one user than a writer keeps at hand.
    Fixture f(*GetParam());
    f.apply(append("c", stroke("b@1", 1)), 100);
    for (int i = 0; i < 600; ++i) f.apply(append("c", stroke("a@1", 10 + i)), 200 + i);
    f.apply(remove("c", stroke("a@1", 10)), 900);
    const CatchUp b = f.apply(append("c", stroke("b@1", 2)), 1000);
    ASSERT_EQ(b.strokes.size(), 600u);  // a's strokes but the deleted one, and b's own
    EXPECT_EQ(keys({b.strokes.front()}), (Keys{"a@1/11"}));
    EXPECT_EQ(keys({b.strokes.back()}), (Keys{"b@1/2"}));
    EXPECT_TRUE(b.deleted);
}

TEST_P(StorageSuite, ChangesOfOneBatchSeeEachOther) {
    Fixture f(*GetParam());
    const auto results = f.db->apply({append("c", stroke("a@1", 1)), append("c", stroke("b@1", 2)),
                                      remove("c", stroke("a@1", 1)), append("c", stroke("b@1", 3))},
                                     100);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(keys(results[1].strokes), (Keys{"a@1/1", "b@1/2"}));
    EXPECT_EQ(keys(results[3].strokes), (Keys{"b@1/3"}));
    EXPECT_TRUE(results[3].deleted);
    EXPECT_EQ(KVStroke(results[3].strokes[0]).server_time, 102);
}

TEST_P(StorageSuite, RegisteringMakesACanvasKnown) {
    Fixture f(*GetParam());
    EXPECT_FALSE(f.db->strokes("new@1"));
    EXPECT_TRUE(f.apply(registration("new@1")).strokes.empty());
    ASSERT_TRUE(f.db->strokes("new@1"));
    EXPECT_TRUE(f.db->strokes("new@1")->empty());
    EXPECT_EQ(f.db->searchCanvases("new", 200), std::vector<std::string>{"new@1"});
    // Registering a canvas that has strokes gives them and changes nothing.
    f.apply(append("new@1", stroke("a@1", 1)));
    EXPECT_EQ(keys(f.apply(registration("new@1")).strokes), (Keys{"a@1/1"}));
}

// A picture drawn at one sequence number learns what it lacks: the strokes appended since, or
// every live stroke once one it shows was deleted.
TEST_P(StorageSuite, APictureLearnsWhatChangedSinceItsNumber) {
    Fixture f(*GetParam());
    EXPECT_FALSE(f.db->sequence("c"));
    EXPECT_FALSE(f.db->strokesSince("c", 0));
    f.apply(registration("c"));
    EXPECT_EQ(f.db->sequence("c"), std::optional<std::int64_t>(0));
    f.apply(append("c", stroke("a@1", 1)), 100);  // 1
    f.apply(append("c", stroke("b@1", 2)), 200);  // 2
    f.apply(append("c", stroke("a@1", 3)), 300);  // 3
    f.apply(remove("c", stroke("a@1", 1)), 400);  // 4: deletes a stroke of number 1
    f.apply(append("c", stroke("b@1", 5)), 500);  // 5
    f.apply(remove("c", stroke("b@1", 5)), 600);  // 6: deletes the one appended at 5
    f.apply(append("d", stroke("a@1", 7)), 700);  // another canvas
    f.apply(append("c", stroke("a@1", 8)), 800);  // 7
    EXPECT_EQ(f.db->sequence("c"), std::optional<std::int64_t>(7));
    struct Case {
        std::int64_t since;
        bool all;
        Keys strokes;
    };
    const Keys live{"b@1/2", "a@1/3", "a@1/8"};
    const Case cases[] = {
        {0, true, live},       {3, true, live},  // it shows the stroke that number 4 deleted
        {4, false, {"a@1/8"}},  // 5 came and went again after it: nothing to take away
        {5, true, live},        // it shows the stroke of number 5
        {6, false, {"a@1/8"}}, {7, false, {}},
        {9, true, live},  // a number the canvas never had: start over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("since " + std::to_string(c.since));
        const auto got = f.db->strokesSince("c", c.since);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->seq, 7);
        EXPECT_EQ(got->all, c.all);
        EXPECT_EQ(keys(got->strokes), c.strokes);
    }
}

TEST_P(StorageSuite, SearchFindsCanvasesByNameAndByPainterMostRecentFirst) {
    Fixture f(*GetParam());
    f.apply(append("kiwi@1", stroke("lemon@1", 1)), 100);
    f.apply(append("lemon@2", stroke("lemon@1", 2)), 200);
    f.apply(append("plum@3", stroke("kiwi@9", 3)), 300);
    f.apply(append("kiwix@4", stroke("kiwix@1", 4)), 400);
    f.apply(registration("kiwi"), 500);
    f.apply(append("a%b@5", stroke("a_b@1", 5)), 600);
    using Ids = std::vector<std::string>;
    EXPECT_EQ(f.db->searchCanvases("kiwi", 200), (Ids{"plum@3", "kiwi@1"}));
    EXPECT_EQ(f.db->searchCanvases("lemon", 200), (Ids{"lemon@2", "kiwi@1"}));
    EXPECT_EQ(f.db->searchCanvases("a%b", 200), (Ids{"a%b@5"}));
    EXPECT_EQ(f.db->searchCanvases("a_b", 200), (Ids{"a%b@5"}));
    EXPECT_EQ(f.db->searchCanvases("a", 200), Ids{});
    EXPECT_EQ(f.db->searchCanvases("", 200),
              (Ids{"a%b@5", "kiwi", "kiwix@4", "plum@3", "lemon@2", "kiwi@1"}));
    EXPECT_EQ(f.db->searchCanvases("", 2), (Ids{"a%b@5", "kiwi"}));
    // A change makes a canvas the most recent.
    f.apply(append("kiwi@1", stroke("lemon@1", 7)), 700);
    EXPECT_EQ(f.db->searchCanvases("lemon", 200), (Ids{"kiwi@1", "lemon@2"}));
}

TEST_P(StorageSuite, TextsAreKeptByteForByte) {
    Fixture f(*GetParam());
    const std::string canvas = "k\xc3\xa9wi\xff@1:x";
    const std::string user = "u\x80\xfe:1@2";
    const KVStroke s = stroke(user, 1);
    EXPECT_EQ(f.apply(append(canvas, s), 100).strokes, std::vector<std::string>{stored(s, 100)});
    EXPECT_EQ(*f.db->strokes(canvas), std::vector<std::string>{stored(s, 100)});
    EXPECT_EQ(f.db->searchCanvases("u\x80\xfe:1", 200), std::vector<std::string>{canvas});
    EXPECT_EQ(f.db->searchCanvases("k\xc3\xa9wi\xff", 200), std::vector<std::string>{canvas});
    EXPECT_TRUE(f.apply(remove(canvas, s), 200).strokes.empty());
    EXPECT_TRUE(f.db->strokes(canvas)->empty());
}

// Writers on several connections of one store, and of two stores on the same data (two server
// processes): no two strokes share a server time, and every user is sent every stroke exactly
// once over its replies.
void concurrentWriters(kvserver::Storage& one, kvserver::Storage& two) {
    constexpr int kUsers = 6, kAppends = 40;
    std::vector<std::vector<CatchUp>> replies(kUsers);
    std::vector<std::thread> threads;
    for (int u = 0; u < kUsers; ++u) {
        threads.emplace_back([&, u] {
            auto db = (u % 2 == 0 ? one : two).connect();
            const std::string user = std::string("u@") + char('0' + u);
            for (int i = 0; i < kAppends; ++i) {
                const Change c = append("shared@1", stroke(user, i + 1));
                replies[std::size_t(u)].push_back(db->apply({c}, 1000).at(0));
            }
        });
    }
    for (std::thread& t : threads) t.join();

    const auto all = one.connect()->strokes("shared@1");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), std::size_t(kUsers * kAppends));
    std::set<std::int64_t> times;
    for (const std::string& s : *all) times.insert(KVStroke(s).server_time);
    EXPECT_EQ(times.size(), all->size()) << "two strokes share a server time";
    for (int u = 0; u < kUsers; ++u) {
        std::multiset<std::string> seen;
        std::int64_t lastOwn = 0;
        for (const CatchUp& r : replies[std::size_t(u)]) {
            for (const std::string& s : r.strokes) seen.insert(s);
            lastOwn = KVStroke(r.strokes.back()).server_time;
        }
        for (const std::string& s : *all) {
            const std::size_t n = seen.count(s);
            if (KVStroke(s).server_time <= lastOwn) {
                EXPECT_EQ(n, 1u) << "user " << u << " was sent " << n << " times: " << s;
            }
        }
    }
}

TEST_P(StorageSuite, ConcurrentConnectionsNeverShareAKeyNorSkipAChange) {
    auto storage = GetParam()->fresh();
    concurrentWriters(*storage, *storage);
}

TEST_P(PersistentStorageSuite, TwoStoresOnOneDatabaseBehaveAsOne) {
    auto one = GetParam()->fresh();
    auto two = GetParam()->reopen();
    concurrentWriters(*one, *two);
}

TEST_P(PersistentStorageSuite, AReopenedStoreKeepsStrokesTimesAndDeliveries) {
    const Change b = append("c", stroke("b@1", 2));
    {
        auto storage = GetParam()->fresh();
        auto db = storage->connect();
        db->apply({append("c", stroke("a@1", 1))}, 100);
        db->apply({b}, 200);
    }
    auto storage = GetParam()->reopen();
    auto db = storage->connect();
    EXPECT_EQ(keys(*db->strokes("c")), (Keys{"a@1/1", "b@1/2"}));
    // The resend is still recognised, and times go on from the last one.
    EXPECT_EQ(keys(db->apply({b}, 50).at(0).strokes), (Keys{"a@1/1", "b@1/2"}));
    EXPECT_EQ(
        KVStroke(db->apply({append("c", stroke("a@1", 3))}, 50).at(0).strokes.back()).server_time,
        201);
    EXPECT_EQ(keys(*db->strokes("c")), (Keys{"a@1/1", "b@1/2", "a@1/3"}));
}

TEST_P(PersistentStorageSuite, AnUnknownSchemaVersionIsRefused) {
    GetParam()->fresh();
    GetParam()->setSchemaVersion(99);
    try {
        GetParam()->reopen();
        FAIL() << "a store of schema version 99 was opened";
    } catch (const kvserver::StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version is 99"), std::string::npos)
            << e.what();
    }
}

}  // namespace

}  // namespace kvtest
