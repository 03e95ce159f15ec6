#include "tests/server/StorageSuite.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <tuple>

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

// A change sent with the keyed hash of a caller's secret.
Change signed_(Change c, const std::string& credential) {
    c.credential = credential;
    return c;
}

// What a get_strokes that names `user` records once its reply showed the canvas at `seq`.
Change delivered(const std::string& canvas, const std::string& user, std::int64_t seq,
                 const std::string& credential = "") {
    Change c;
    c.kind = Change::Kind::Deliver;
    c.canvas = canvas;
    c.user = user;
    c.delivered = seq;
    c.credential = credential;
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

// A read bounded by its count alone.
constexpr std::size_t kAnyBytes = SIZE_MAX;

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

TEST_P(StorageSuite, AVeryLongCatchUpIsLeftToBeReadInPages) {
    Fixture f(*GetParam());
    std::vector<Change> batch;
    for (int i = 0; i < 2100; ++i) batch.push_back(append("c", stroke("a@1", 10 + i)));
    f.db->apply(batch, 100);
    f.apply(remove("c", stroke("a@1", 10)), 200);
    const CatchUp fresh = f.apply(append("c", stroke("n@1", 5000)), 300);
    ASSERT_TRUE(fresh.paged);
    EXPECT_TRUE(fresh.strokes.empty());
    EXPECT_TRUE(fresh.deleted);
    std::vector<std::string> all;
    for (std::int64_t after = fresh.paged_after;;) {
        const auto page = f.db->strokesAt(*fresh.paged, after, 700, kAnyBytes);
        if (page.strokes.empty()) break;
        all.insert(all.end(), page.strokes.begin(), page.strokes.end());
        after = page.last;
    }
    ASSERT_EQ(all.size(), 2100u);  // a's but the deleted one, and n's own
    EXPECT_EQ(keys({all.front()}), (Keys{"a@1/11"}));
    EXPECT_EQ(keys({all.back()}), (Keys{"n@1/5000"}));
    // The next reply is held whole again.
    EXPECT_EQ(keys(f.apply(append("c", stroke("n@1", 5001)), 400).strokes), (Keys{"n@1/5001"}));
}

// A catch-up's bytes decide whether the reply holds it: one byte more than it may hold and the
// strokes are left to be read in pages, after the resent stroke that the reply brings back.
TEST_P(StorageSuite, ACatchUpOfMoreBytesThanTheReplyHoldsIsReadInPages) {
    Fixture f(*GetParam());
    for (int i = 1; i <= 3; ++i) f.apply(append("c", stroke("a@1", i)), 100 * i);
    const auto pages = [&](const CatchUp& c) {
        std::vector<std::string> all = c.strokes;
        for (std::int64_t after = c.paged_after;;) {
            const auto page = f.db->strokesAt(*c.paged, after, 100, 1);
            if (page.strokes.empty()) return all;
            EXPECT_EQ(page.strokes.size(), 1u);  // a page of one byte holds one stroke
            all.insert(all.end(), page.strokes.begin(), page.strokes.end());
            after = page.last;
        }
    };
    std::size_t total = 0;
    const auto before = f.db->strokes("c");
    for (const std::string& t : *before) total += t.size();
    Change mine = append("c", stroke("n@1", 10));
    total += stored(mine.stroke, 400).size();
    const Keys everything{"a@1/1", "a@1/2", "a@1/3", "n@1/10"};

    mine.held_bytes = total;
    const CatchUp held = f.apply(mine, 400);
    EXPECT_FALSE(held.paged);
    EXPECT_EQ(keys(held.strokes), everything);
    // The same command again starts where its reply started, now with a byte too few.
    mine.held_bytes = total - 1;
    const CatchUp paged = f.apply(mine, 500);
    ASSERT_TRUE(paged.paged);
    EXPECT_TRUE(paged.strokes.empty());
    EXPECT_EQ(keys(pages(paged)), everything);

    // A stroke sent again after another command: it was delivered before the catch-up began.
    f.apply(append("c", stroke("n@1", 11)), 600);
    for (int i = 4; i <= 5; ++i) f.apply(append("c", stroke("a@1", i)), 600 + i);
    mine.held_bytes = 1;
    const CatchUp again = f.apply(mine, 700);
    ASSERT_TRUE(again.paged);
    EXPECT_EQ(keys(again.strokes), (Keys{"n@1/10"}));
    EXPECT_EQ(keys(pages(again)), (Keys{"n@1/10", "a@1/4", "a@1/5"}));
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

TEST_P(StorageSuite, ACanvasIsMadeByItsFirstAppendNeverByAReadOrADeleteOfNothing) {
    Fixture f(*GetParam());
    // What a get_strokes naming its user and a delete on an unknown canvas would store.
    EXPECT_TRUE(f.apply(delivered("new@1", "n@1", 0)).strokes.empty());
    EXPECT_EQ(f.apply(remove("new@1", stroke("n@1", 1))).seq, 0);
    for (const char* c : {"new@1", "kiwi@2"}) f.apply(delivered(c, "kiwi@3", 0));
    EXPECT_FALSE(f.db->strokes("new@1"));
    EXPECT_FALSE(f.db->canvasAt("new@1"));
    EXPECT_TRUE(f.db->searchCanvases("", 200).empty());
    EXPECT_TRUE(f.db->searchCanvases("kiwi", 200).empty());
    // The first append makes it, and the user new to it is sent its own stroke alone.
    EXPECT_EQ(keys(f.apply(append("new@1", stroke("n@1", 2))).strokes), (Keys{"n@1/2"}));
    EXPECT_EQ(f.db->searchCanvases("", 200), std::vector<std::string>{"new@1"});
}

// Many canvases that no change reached, of the nickname searched for, push nothing out; what
// moves a canvas up is a stored change alone.
TEST_P(StorageSuite, SearchRanksByLastActivityAndListsOnlyChangedCanvases) {
    Fixture f(*GetParam());
    f.apply(append("kiwi@1", stroke("kiwi@1", 1)), 100);
    f.apply(append("plum@2", stroke("kiwi@5", 2)), 200);
    f.apply(append("kiwi@3", stroke("pear@1", 3)), 300);
    for (int i = 0; i < 200; ++i)
        f.apply(delivered("kiwi@9" + std::to_string(i), "kiwi@8", 0), 400);
    using Ids = std::vector<std::string>;
    EXPECT_EQ(f.db->searchCanvases("kiwi", 200), (Ids{"kiwi@3", "plum@2", "kiwi@1"}));
    EXPECT_EQ(f.db->searchCanvases("kiwi", 2), (Ids{"kiwi@3", "plum@2"}));
    // A delete is activity; a delete of nothing, a resend and a delivery are not.
    f.apply(append("plum@2", stroke("kiwi@5", 4)), 500);
    f.apply(remove("kiwi@1", stroke("kiwi@1", 1)), 600);
    EXPECT_EQ(f.db->searchCanvases("kiwi", 200), (Ids{"kiwi@1", "plum@2", "kiwi@3"}));
    f.apply(remove("kiwi@3", stroke("pear@1", 99)), 700);
    f.apply(append("plum@2", stroke("kiwi@5", 4)), 700);
    f.apply(delivered("kiwi@3", "kiwi@8", 1), 700);
    EXPECT_EQ(f.db->searchCanvases("kiwi", 200), (Ids{"kiwi@1", "plum@2", "kiwi@3"}));
    EXPECT_EQ(f.db->searchCanvases("", 200), (Ids{"kiwi@1", "plum@2", "kiwi@3"}));
}

// Each canvas found says when it was last painted (a delete paints nothing) and, when it was
// found for a painter and not for its own id, that painter.
TEST_P(StorageSuite, SearchRowsTellTheLastPaintingAndThePainterFound) {
    Fixture f(*GetParam());
    f.apply(append("kiwi@1", stroke("kiwi@1", 1)), 100);
    f.apply(append("plum@2", stroke("pear@5", 2)), 200);
    f.apply(append("plum@2", stroke("kiwi@5", 3)), 300);
    f.apply(remove("kiwi@1", stroke("kiwi@1", 1)), 400);
    using Rows = std::vector<StorageConnection::FoundCanvas>;
    EXPECT_EQ(f.db->searchCanvasRows("KIWI", 200),
              (Rows{{"kiwi@1", 100, ""}, {"plum@2", 300, "kiwi@5"}}));
    EXPECT_EQ(f.db->searchCanvasRows("", 200), (Rows{{"kiwi@1", 100, ""}, {"plum@2", 300, ""}}));
    EXPECT_EQ(f.db->searchCanvasRows("pe", 1), (Rows{{"plum@2", 300, "pear@5"}}));
    EXPECT_TRUE(f.db->searchCanvasRows("zzz", 200).empty());
}

// The change stream's reads: every append and delete by its sequence number, whatever the
// limit cuts, the canvas's number beside its strokes, and the number each change leaves.
TEST_P(StorageSuite, ChangesAreReadBackBySequenceNumber) {
    Fixture f(*GetParam());
    const KVStroke a1 = stroke("a@1", 1), b2 = stroke("b@1", 2), a3 = stroke("a@1", 3);
    EXPECT_EQ(f.apply(append("c", a1), 100).seq, 1);
    EXPECT_EQ(f.apply(append("c", b2), 200).seq, 2);
    EXPECT_EQ(f.apply(remove("c", a1), 300).seq, 3);
    EXPECT_EQ(f.apply(append("c", a3), 400).seq, 4);
    // What changes nothing takes no number: a resend, a delete of another's stroke or of
    // nothing, a delivery.
    EXPECT_EQ(f.apply(append("c", a3), 500).seq, 4);
    EXPECT_EQ(f.apply(remove("c", stroke("a@1", 2)), 500).seq, 4);
    EXPECT_EQ(f.apply(remove("c", stroke("a@1", 77)), 500).seq, 4);
    EXPECT_EQ(f.apply(delivered("c", "z@1", 4), 500).seq, 4);
    EXPECT_EQ(f.apply(append("d", stroke("a@1", 9)), 600).seq, 1);  // a number of its own

    using Seen = std::vector<std::tuple<std::int64_t, bool, std::string>>;
    const auto seen = [&](std::int64_t after, std::size_t limit, std::size_t bytes = kAnyBytes,
                          const std::string& canvas = "c") {
        Seen out;
        for (const auto& c : f.db->changesAfter(canvas, after, limit, bytes))
            out.emplace_back(c.seq, c.deleted, c.stored);
        return out;
    };
    const Seen all{{1, false, stored(a1, 100)},
                   {2, false, stored(b2, 200)},
                   {3, true, stored(a1, 100)},
                   {4, false, stored(a3, 400)}};
    const std::size_t first = stored(a1, 100).size();
    const struct {
        std::int64_t after;
        std::size_t limit;
        Seen expected;
        std::size_t bytes = kAnyBytes;
    } cases[] = {
        {0, 100, all},
        {0, 3, Seen(all.begin(), all.begin() + 3)},  // the limit falls on the delete
        {1, 1, Seen(all.begin() + 1, all.begin() + 2)},
        {2, 100, Seen(all.begin() + 2, all.end())},
        {4, 100, {}},
        {99, 100, {}},
        // A read of some bytes ends with the change that reaches them, and has at least one.
        {0, 100, Seen(all.begin(), all.begin() + 1), 1},
        {0, 100, Seen(all.begin(), all.begin() + 1), first},
        {0, 100, Seen(all.begin(), all.begin() + 2), first + 1},
        {2, 100, Seen(all.begin() + 2, all.begin() + 3), 1},  // a delete weighs its stroke
        {0, 1, Seen(all.begin(), all.begin() + 1), first + 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seen(c.after, c.limit, c.bytes), c.expected)
            << c.after << " limit " << c.limit << " bytes " << c.bytes;
    EXPECT_EQ(seen(0, 100, kAnyBytes, "unknown"), Seen{});

    EXPECT_EQ(f.db->currentSeq("c"), 4);
    EXPECT_EQ(f.db->currentSeq("d"), 1);
    EXPECT_EQ(f.db->currentSeq("unknown"), 0);
    const auto snapshot = f.db->snapshot("c");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->seq, 4);
    EXPECT_EQ(snapshot->strokes, *f.db->strokes("c"));
    EXPECT_FALSE(f.db->snapshot("unknown"));
}

// A picture drawn at one sequence number can be brought up to a later one by drawing the
// strokes appended since, unless a stroke it shows was deleted in between.
TEST_P(StorageSuite, APictureLearnsWhetherAStrokeItShowsWasDeleted) {
    Fixture f(*GetParam());
    f.apply(append("c", stroke("a@1", 1)), 100);  // 1
    f.apply(append("c", stroke("b@1", 2)), 200);  // 2
    f.apply(append("c", stroke("a@1", 3)), 300);  // 3
    const auto before = f.db->canvasAt("c");
    f.apply(remove("c", stroke("a@1", 1)), 400);  // 4: deletes the stroke of number 1
    f.apply(append("c", stroke("b@1", 5)), 500);  // 5
    f.apply(remove("c", stroke("b@1", 5)), 600);  // 6: deletes the one of number 5
    f.apply(append("d", stroke("a@1", 7)), 700);  // another canvas
    f.apply(append("c", stroke("a@1", 8)), 800);  // 7
    const auto now = f.db->canvasAt("c");
    ASSERT_TRUE(before && now);
    ASSERT_EQ(now->seq, 7);
    struct Case {
        std::int64_t since;
        bool deleted;
    };
    const Case cases[] = {
        {1, true},  {3, true},  // it shows the stroke that number 4 deleted
        {4, false},             // 5 came and went again after it: nothing to take away
        {5, true},              // it shows the stroke of number 5
        {6, false}, {7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("since " + std::to_string(c.since));
        EXPECT_EQ(f.db->deletedSince(*now, c.since), c.deleted);
    }
    // Up to an earlier state only: the deletes came after it.
    EXPECT_FALSE(f.db->deletedSince(*before, 1));
}

TEST_P(StorageSuite, SearchFindsCanvasesByNameAndByPainterMostRecentFirst) {
    Fixture f(*GetParam());
    f.apply(append("kiwi@1", stroke("lemon@1", 1)), 100);
    f.apply(append("lemon@2", stroke("lemon@1", 2)), 200);
    f.apply(append("plum@3", stroke("kiwi@9", 3)), 300);
    f.apply(append("kiwix@4", stroke("kiwix@1", 4)), 400);
    f.apply(append("kiwi", stroke("zed@1", 5)), 500);
    f.apply(append("a%b@5", stroke("a_b@1", 5)), 600);
    f.apply(append("Alice@6", stroke("ALICE@1", 6)), 650);
    f.apply(append("\xc3\x89ve@7", stroke("\xc3\x89ve@1", 7)), 660);
    using Ids = std::vector<std::string>;
    const struct {
        std::string text;
        Ids found;
    } cases[] = {
        {"kiwi", {"kiwi", "kiwix@4", "plum@3", "kiwi@1"}},  // by name and by painter
        {"kiwi@", {"plum@3", "kiwi@1"}},                    // the whole nickname
        {"KIWI@1", {"kiwi@1"}},                             // a whole id, in any case
        {"lemon", {"lemon@2", "kiwi@1"}},
        {"a%b", {"a%b@5"}},  // no wildcards
        {"a_b", {"a%b@5"}},
        {"a", {"Alice@6", "a%b@5"}},
        {"alice", {"Alice@6"}},
        {"aLI", {"Alice@6"}},
        {"\xc3\x89", {"\xc3\x89ve@7"}},  // other bytes as they are, not case-folded
        {"\xc3\xa9", {}},
        {"pear", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(f.db->searchCanvases(c.text, 200), c.found) << c.text;
    EXPECT_EQ(f.db->searchCanvases("", 200), (Ids{"\xc3\x89ve@7", "Alice@6", "a%b@5", "kiwi",
                                                  "kiwix@4", "plum@3", "lemon@2", "kiwi@1"}));
    EXPECT_EQ(f.db->searchCanvases("", 2), (Ids{"\xc3\x89ve@7", "Alice@6"}));
    EXPECT_EQ(f.db->searchCanvases("k", 2), (Ids{"kiwi", "kiwix@4"}));
    // A change makes a canvas the most recent.
    f.apply(append("kiwi@1", stroke("lemon@1", 8)), 700);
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
    // A prefix of the largest byte alone: its range has no end of its own length.
    const std::string top = "\xff\xff@3";
    f.apply(append(top, stroke("z@1", 1)), 150);
    for (const char* prefix : {"\xff", "\xff\xff", "\xff\xff@"})
        EXPECT_EQ(f.db->searchCanvases(prefix, 200), std::vector<std::string>{top});
    EXPECT_TRUE(f.db->searchCanvases("\xff\xff\xff", 200).empty());
    EXPECT_TRUE(f.apply(remove(canvas, s), 200).strokes.empty());
    EXPECT_TRUE(f.db->strokes(canvas)->empty());
}

TEST_P(StorageSuite, AUserIdBelongsToTheFirstSecretThatWritesUnderIt) {
    Fixture f(*GetParam());
    using kvserver::Denial;
    const KVStroke a1 = stroke("a@1", 1);
    EXPECT_EQ(f.apply(signed_(append("c", a1), "A"), 100).refused, Denial::None);
    const struct {
        Change change;
        Denial refused;
    } cases[] = {
        {signed_(append("c", stroke("a@1", 2)), "B"), Denial::NotOwner},
        {append("c", stroke("a@1", 3)), Denial::NotOwner},
        {signed_(remove("c", a1), "B"), Denial::NotOwner},
        {remove("c", a1), Denial::NotOwner},
        {signed_(append("other", stroke("a@1", 4)), "B"), Denial::NotOwner},  // on any canvas
        // An id nobody has bound takes writes without a secret, and stays theirs.
        {append("c", stroke("b@1", 5)), Denial::None},
        {remove("c", stroke("b@1", 5)), Denial::None},
        {signed_(append("c", stroke("b@1", 6)), "B"), Denial::NotOwner},
    };
    for (const auto& c : cases) {
        const CatchUp r = f.apply(c.change, 200);
        EXPECT_EQ(r.refused, c.refused) << c.change.command;
        if (c.refused != Denial::None) {
            EXPECT_TRUE(r.strokes.empty()) << c.change.command;
        }
    }
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"a@1/1"}));
    EXPECT_FALSE(f.db->strokes("other"));
    // The owner goes on writing, deleting included.
    EXPECT_EQ(keys(f.apply(signed_(append("c", stroke("a@1", 6)), "A"), 300).strokes),
              (Keys{"a@1/6"}));
    EXPECT_EQ(f.apply(signed_(remove("c", a1), "A"), 400).refused, Denial::None);
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"a@1/6"}));
}

TEST_P(StorageSuite, AnIdFirstWrittenWithoutASecretStaysOpenForEver) {
    Fixture f(*GetParam());
    using kvserver::Denial;
    f.apply(append("c", stroke("a@1", 5, 99)), 100);
    const std::int64_t seq = f.db->canvasAt("c")->seq;
    const Change named = delivered("d", "a@1", 0);
    // No secret can have it, neither by a write nor by a get_strokes of any canvas.
    for (const Change& c :
         {signed_(append("c", stroke("a@1", 5, 1)), "A"),
          signed_(append("c", stroke("a@1", 6)), "A"), signed_(remove("c", stroke("a@1", 5)), "A"),
          delivered("c", "a@1", seq, "A"), signed_(named, "A")}) {
        const CatchUp r = f.apply(c, 200);
        EXPECT_EQ(r.refused, Denial::NotOwner) << c.command << c.user;
        EXPECT_TRUE(r.strokes.empty());
    }
    EXPECT_FALSE(f.db->strokes("d")) << "a refused get_strokes stores nothing";
    // Its client, which sends none, goes on writing and deleting.
    EXPECT_EQ(keys(f.apply(append("c", stroke("a@1", 7)), 300).strokes), (Keys{"a@1/7"}));
    EXPECT_EQ(f.apply(remove("c", stroke("a@1", 5)), 400).refused, Denial::None);
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"a@1/7"}));
    // A write without a secret that changed nothing leaves the id open all the same.
    EXPECT_EQ(f.apply(remove("nowhere", stroke("b@1", 1)), 500).refused, Denial::None);
    EXPECT_EQ(f.apply(signed_(append("c", stroke("b@1", 2)), "B"), 600).refused, Denial::NotOwner);
}

TEST_P(StorageSuite, AGetStrokesWithASecretBindsTheIdBeforeAnythingIsStoredUnderIt) {
    Fixture f(*GetParam());
    using kvserver::Denial;
    f.apply(append("c", stroke("p@1", 1)), 100);
    // A reader of a known canvas and one of a canvas nobody has seen: both ids are bound.
    EXPECT_EQ(f.apply(delivered("c", "n@1", 1, "N"), 200).refused, Denial::None);
    EXPECT_EQ(f.apply(delivered("new@1", "m@1", 0, "M"), 200).refused, Denial::None);
    for (const std::string user : {"n@1", "m@1"}) {
        EXPECT_EQ(f.apply(signed_(append("c", stroke(user, 2)), "X"), 300).refused,
                  Denial::NotOwner)
            << user;
        EXPECT_EQ(f.apply(append("c", stroke(user, 3)), 300).refused, Denial::NotOwner) << user;
        EXPECT_EQ(f.apply(delivered("c", user, 1, "X"), 300).refused, Denial::NotOwner) << user;
    }
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"p@1/1"}));
    EXPECT_EQ(keys(f.apply(signed_(append("c", stroke("n@1", 4)), "N"), 400).strokes),
              (Keys{"n@1/4"}))
        << "the reader was delivered the canvas by its get_strokes";
    EXPECT_EQ(f.apply(signed_(append("c", stroke("m@1", 5)), "M"), 400).refused, Denial::None);
    // A get_strokes without a secret binds nothing and reads as one that names no user.
    EXPECT_EQ(f.apply(delivered("c", "q@1", 3), 500).refused, Denial::None);
    EXPECT_EQ(f.apply(signed_(append("c", stroke("q@1", 6)), "Q"), 600).strokes.size(), 4u);
}

// A claim asks what a write would be told about its user id, binding an unknown id as the first
// write would, and touches no canvas.
TEST_P(StorageSuite, AClaimIsAnsweredAsAWriteWouldBeAndStoresNoStroke) {
    Fixture f(*GetParam());
    using kvserver::Denial;
    const auto claim = [](const std::string& user, const std::string& credential) {
        Change c;
        c.kind = Change::Kind::Claim;
        c.user = user;
        c.credential = credential;
        return c;
    };
    f.apply(append("c", stroke("open@1", 1)), 100);
    const struct {
        std::string user, credential;
        Denial answer;
    } cases[] = {
        {"new@1", "N", Denial::None},  // binds it
        {"new@1", "N", Denial::None},      {"new@1", "X", Denial::NotOwner},
        {"new@1", "", Denial::NotOwner},   {"open@1", "", Denial::None},
        {"open@1", "X", Denial::NotOwner}, {"bare@1", "", Denial::None},  // binds it to none
        {"bare@1", "B", Denial::NotOwner},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.apply(claim(c.user, c.credential), 200).refused, c.answer)
            << c.user << " " << c.credential;
    EXPECT_EQ(f.apply(signed_(append("c", stroke("new@1", 2)), "X"), 300).refused,
              Denial::NotOwner);
    EXPECT_EQ(f.apply(signed_(append("c", stroke("new@1", 3)), "N"), 300).refused, Denial::None);
    EXPECT_EQ(keys(*f.db->strokes("c")), (Keys{"open@1/1", "new@1/3"}));
    EXPECT_EQ(f.db->canvasAt("c")->seq, 2);
}

TEST_P(StorageSuite, PagesShowTheCanvasAsItStoodWhateverChangedSince) {
    Fixture f(*GetParam());
    for (int i = 1; i <= 5; ++i) f.apply(append("c", stroke("a@1", i)), 100 * i);
    EXPECT_FALSE(f.db->canvasAt("unknown"));
    const auto at = f.db->canvasAt("c");
    ASSERT_TRUE(at);
    const auto first = f.db->strokesAt(*at, 0, 2, kAnyBytes);
    // Changes between two pages: a deletion, an append.
    f.apply(remove("c", stroke("a@1", 4)), 600);
    f.apply(append("c", stroke("b@1", 6)), 700);
    std::vector<std::string> all = first.strokes;
    for (std::int64_t after = first.last;;) {
        const auto page = f.db->strokesAt(*at, after, 2, kAnyBytes);
        if (page.strokes.empty()) break;
        all.insert(all.end(), page.strokes.begin(), page.strokes.end());
        after = page.last;
    }
    EXPECT_EQ(keys(all), (Keys{"a@1/1", "a@1/2", "a@1/3", "a@1/4", "a@1/5"}));
    EXPECT_GT(f.db->canvasAt("c")->seq, at->seq);
    EXPECT_EQ(keys(f.db->strokesAt(*f.db->canvasAt("c"), 0, 100, kAnyBytes).strokes),
              (Keys{"a@1/1", "a@1/2", "a@1/3", "a@1/5", "b@1/6"}));
}

TEST_P(StorageSuite, AGetStrokesThatNamesItsUserIsItsDeliveryPoint) {
    Fixture f(*GetParam());
    f.apply(append("c", stroke("a@1", 1)), 100);
    f.apply(append("c", stroke("a@1", 2)), 200);
    f.apply(remove("c", stroke("a@1", 1)), 300);
    f.apply(signed_(append("c", stroke("o@1", 3)), "O"), 400);
    const std::int64_t seen = f.db->canvasAt("c")->seq;
    // The reader was shown the canvas at `seen`; then a painter goes on.
    f.apply(delivered("c", "n@1", seen, "N"), 500);
    f.apply(append("c", stroke("a@1", 4)), 600);
    const CatchUp next = f.apply(signed_(append("c", stroke("n@1", 5)), "N"), 700);
    EXPECT_EQ(keys(next.strokes), (Keys{"a@1/4", "n@1/5"}));
    EXPECT_FALSE(next.deleted);  // the deletion was before what the reader was shown
    // The point never moves back.
    f.apply(delivered("c", "n@1", 1, "N"), 800);
    EXPECT_EQ(keys(f.apply(signed_(append("c", stroke("n@1", 6)), "N"), 900).strokes),
              (Keys{"n@1/6"}));
    // An id moves only with its owner's secret: else anyone could make its owner miss strokes.
    f.apply(append("c", stroke("a@1", 7)), 1000);
    f.apply(delivered("c", "o@1", f.db->canvasAt("c")->seq, "X"), 1100);
    f.apply(delivered("c", "o@1", f.db->canvasAt("c")->seq), 1100);
    EXPECT_EQ(keys(f.apply(signed_(append("c", stroke("o@1", 8)), "O"), 1200).strokes),
              (Keys{"a@1/4", "n@1/5", "n@1/6", "a@1/7", "o@1/8"}));
    // So does an open id's, which nobody owns: its client's next reply still brings all it
    // has not had.
    f.apply(delivered("c", "a@1", f.db->canvasAt("c")->seq), 1250);
    f.apply(delivered("c", "a@1", f.db->canvasAt("c")->seq, "X"), 1250);
    EXPECT_EQ(keys(f.apply(append("c", stroke("a@1", 10)), 1260).strokes),
              (Keys{"o@1/8", "a@1/10"}));
    // A get_strokes of an unknown canvas has nothing to deliver.
    EXPECT_TRUE(f.apply(signed_(delivered("new@1", "n@1", 0), "N"), 1300).strokes.empty());
    EXPECT_EQ(keys(f.apply(signed_(append("new@1", stroke("n@1", 9)), "N"), 1400).strokes),
              (Keys{"n@1/9"}));
}

TEST_P(StorageSuite, ASettingKeepsItsFirstValue) {
    Fixture f(*GetParam());
    EXPECT_EQ(f.storage->setting("key", "first"), "first");
    EXPECT_EQ(f.storage->setting("key", "second"), "first");
    EXPECT_EQ(f.storage->setting("other", "x"), "x");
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

TEST_P(PersistentStorageSuite, AReopenedStoreKeepsOwnersAndSettings) {
    {
        auto storage = GetParam()->fresh();
        storage->connect()->apply({signed_(append("c", stroke("a@1", 1)), "A")}, 100);
        EXPECT_EQ(storage->setting("key", "made"), "made");
    }
    auto storage = GetParam()->reopen();
    EXPECT_EQ(storage->setting("key", "other"), "made");
    EXPECT_EQ(storage->connect()->apply({append("c", stroke("a@1", 2))}, 200).at(0).refused,
              kvserver::Denial::NotOwner);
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
