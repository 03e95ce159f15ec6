// The shared storage suite against the memory store and the SQLite store.
#include <sqlite3.h>

#include "Classes/Protocol.h"
#include "server/crypto/Digest.h"
#include "server/storage/MemoryStorage.h"
#include "server/storage/SqliteStorage.h"
#include "tests/server/Process.h"
#include "tests/server/StorageSuite.h"

namespace kvtest {

namespace {

// The two empty members are the callbacks that kSqlite fills in to reopen its store and to change
// its schema version. A memory store has no file for either, so this backend is left out of
// PersistentStorageSuite below.
const StorageBackend kMemory{"Memory", [] { return kvserver::makeMemoryStorage(); }, {}, {}};

// Shared by the callbacks of kSqlite: the first one sets it, and the others find the same file
// through sqlitePath(). It is null until then, so sqlitePath() may be called only after a store
// has been made.
std::unique_ptr<TempDir> sqliteDir;
std::string sqlitePath() {
    return sqliteDir->path() + "/test.sqlite3";
}

const StorageBackend kSqlite{
    "SQLite",
    [] {
        // A new directory for each store made, so that no test finds the rows of an earlier one.
        // The reopening callback below leaves sqliteDir alone and therefore opens the same file
        // again.
        sqliteDir = std::make_unique<TempDir>("kelvaro-sqlite");
        return kvserver::makeSqliteStorage(sqlitePath());
    },
    [] { return kvserver::makeSqliteStorage(sqlitePath()); },
    [](int version) {
        // Writes the version through a connection of its own, past the storage classes, so a test
        // can present a file with a version that the server did not write. The UPDATE needs no
        // WHERE because the version is the table's single row.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(sqlitePath().c_str(), &db), SQLITE_OK);
        const std::string sql = "UPDATE kelvaro_schema SET version=" + std::to_string(version);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }};

// A database file as servers of schema version 1, 2 or 3 wrote it: canvas c with a@1/1 (number 1),
// b@1/2 (2) and a@1/3 (3); b@1/9 appended and deleted (4, 5); a@1 was last sent the canvas up to
// number 3 and, before its append of a@1/3, up to number 1. Beside it Kiwi@7, painted by
// LEMON@1 later than c, and kiwi@8, which a get_strokes registered and nobody painted on.
KVStroke stroke(const std::string& user, std::int64_t client_time) {
    // The points are fixed, so the same user and client time give an equal stroke and an equal
    // append command. The upgrade test depends on this: its resend must match the command that
    // writeVersion() stored for a@1/3.
    KVStroke s;
    s.user_name = user;
    s.client_time = client_time;
    s.points_x = {1, 5};
    s.points_y = {2, 9};
    return s;
}

// Gives the body column's text. The stroke is taken by value, so the server time is set on a copy.
std::string stored(KVStroke s, std::int64_t server_time) {
    s.server_time = server_time;
    return s.toString();
}

// Builds the version 1 file first and then applies the later steps on top, so version 3 runs both.
// The strokes must go in before those steps: their INSERT names no columns and gives seven values,
// and step 2 adds an eighth column. The painters and canvases also come first, so that step 3
// fills their search keys from the names. It returns void because the ASSERT macros need that; a
// failed one leaves only this function.
void writeVersion(const std::string& path, int version) {
    // The canvas rows are chosen for the search: Kiwi@7 was active at 600 and c at 500, so Kiwi@7
    // is listed first. kiwi@8 has the latest activity, 700, but its last number is 0, so it would
    // head the list if activity alone decided.
    const std::string sql = R"sql(
CREATE TABLE kelvaro_schema(version INTEGER NOT NULL);
CREATE TABLE canvases(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
    last_seq INTEGER NOT NULL DEFAULT 0, last_time INTEGER NOT NULL DEFAULT 0,
    active_at INTEGER NOT NULL);
CREATE INDEX canvases_by_activity ON canvases(active_at, id);
CREATE TABLE strokes(canvas INTEGER NOT NULL REFERENCES canvases(id), user_name TEXT NOT NULL,
    client_time INTEGER NOT NULL, server_time INTEGER NOT NULL, seq INTEGER NOT NULL,
    deleted_seq INTEGER, body TEXT NOT NULL, PRIMARY KEY(client_time, canvas, user_name));
CREATE INDEX strokes_by_seq ON strokes(canvas, seq);
CREATE INDEX strokes_by_deletion ON strokes(canvas, deleted_seq) WHERE deleted_seq IS NOT NULL;
CREATE TABLE painters(user_name TEXT NOT NULL, canvas INTEGER NOT NULL,
    PRIMARY KEY(user_name, canvas)) WITHOUT ROWID;
CREATE TABLE deliveries(canvas INTEGER NOT NULL, user_name TEXT NOT NULL,
    delivered INTEGER NOT NULL, previous INTEGER NOT NULL, last_command TEXT NOT NULL,
    PRIMARY KEY(canvas, user_name));
INSERT INTO kelvaro_schema(version) VALUES(1);
INSERT INTO canvases VALUES(1, 'c', 5, 400, 500), (2, 'Kiwi@7', 1, 600, 600), (3, 'kiwi@8', 0, 0, 700);
INSERT INTO painters VALUES('a@1', 1), ('b@1', 1), ('LEMON@1', 2);
)sql";
    // What version 2 added: owners, settings, and the digest of the last command.
    const std::string toVersion2 = R"sql(
ALTER TABLE strokes ADD COLUMN secured INTEGER NOT NULL DEFAULT 0;
CREATE TABLE owners(user_name TEXT PRIMARY KEY, credential TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
UPDATE kelvaro_schema SET version=2;
)sql";
    // What version 3 added: the search keys and the indexes the search reads.
    const std::string toVersion3 = R"sql(
ALTER TABLE canvases ADD COLUMN name_key TEXT NOT NULL DEFAULT '';
ALTER TABLE painters ADD COLUMN user_key TEXT NOT NULL DEFAULT '';
UPDATE canvases SET name_key=lower(name);
UPDATE painters SET user_key=lower(user_name);
DROP INDEX canvases_by_activity;
CREATE INDEX canvases_by_activity ON canvases(active_at, id) WHERE last_seq > 0;
CREATE INDEX canvases_by_key ON canvases(name_key) WHERE last_seq > 0;
CREATE INDEX painters_by_key ON painters(user_key, canvas);
UPDATE kelvaro_schema SET version=3;
)sql";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* add = nullptr;
    // The canvas is the first column but parameter 7, so parameters 1 to 6 can follow the fields
    // of Row.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO strokes VALUES(?7, ?1, ?2, ?3, ?4, ?5, ?6)", -1,
                                 &add, nullptr),
              SQLITE_OK);
    struct Row {
        const char* user;
        std::int64_t client_time, server_time, seq, deleted_seq;
    };
    // A deleted_seq of 0 means the stroke is live. Numbers count per canvas, so LEMON@1's stroke
    // is number 1 again in canvas 2. b@1/9 took 4 when appended and 5 when deleted, which is why
    // canvas c has 5 as its last number.
    for (const Row& r :
         {Row{"a@1", 1, 100, 1, 0}, Row{"b@1", 2, 200, 2, 0}, Row{"a@1", 3, 300, 3, 0},
          Row{"b@1", 9, 400, 4, 5}, Row{"LEMON@1", 1, 600, 1, 0}}) {
        const std::string body = stored(stroke(r.user, r.client_time), r.server_time);
        // Row has no canvas field: the user's first letter decides, "L" for canvas 2 (Kiwi@7) and
        // anything else for canvas 1 (c).
        sqlite3_bind_int64(add, 7, r.user[0] == 'L' ? 2 : 1);
        sqlite3_bind_text(add, 1, r.user, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(add, 2, r.client_time);
        sqlite3_bind_int64(add, 3, r.server_time);
        sqlite3_bind_int64(add, 4, r.seq);
        // A live stroke needs NULL here, not 0: strokes_by_deletion holds the rows whose
        // deleted_seq is not NULL, so a 0 would count as a deletion.
        if (r.deleted_seq)
            sqlite3_bind_int64(add, 5, r.deleted_seq);
        else
            sqlite3_bind_null(add, 5);
        sqlite3_bind_text(add, 6, body.c_str(), int(body.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(add), SQLITE_DONE);
        // A statement that has been stepped must be reset before it can be bound again. Reset
        // keeps the old bindings, so they are cleared separately.
        sqlite3_reset(add);
        sqlite3_clear_bindings(add);
    }
    sqlite3_finalize(add);
    // The command a@1 sent last. Version 1 stores its full text and later versions its SHA-256 in
    // hexadecimal, so the upgrade has to cope with either form.
    std::string last = protocol::appendCommand("c", stroke("a@1", 3));
    if (version >= 2) {
        ASSERT_EQ(sqlite3_exec(db, toVersion2.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        last = kvcrypto::sha256Hex(last);
    }
    if (version >= 3) {
        ASSERT_EQ(sqlite3_exec(db, toVersion3.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_stmt* delivery = nullptr;
    // Delivered 3 and previous 1: the reply to the append of a@1/3 covered the numbers after 1 up
    // to 3. A resend of that append has to start from 1 again.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO deliveries VALUES(1, 'a@1', 3, 1, ?)", -1,
                                 &delivery, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(delivery, 1, last.c_str(), int(last.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(delivery), SQLITE_DONE);
    sqlite3_finalize(delivery);
    sqlite3_close(db);
}

// Shortens stored stroke texts to "user/client_time", such as "a@1/3", in their given order, so
// that expectations show which strokes came back without their points and server times.
std::vector<std::string> keys(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
        const KVStroke s(t);
        out.push_back(s.user_name + "/" + std::to_string(s.client_time));
    }
    return out;
}

// The parameter is the schema version that the file is written with.
class SqliteUpgrade : public ::testing::TestWithParam<int> {};

TEST_P(SqliteUpgrade, AFileOfAnEarlierSchemaIsUpgradedWithItsStrokesDeliveriesAndSearch) {
    TempDir dir("kelvaro-sqlite-upgrade");
    const std::string path = dir.path() + "/old.sqlite3";
    writeVersion(path, GetParam());
    {
        // The block closes the connection and the store before the file is opened directly below,
        // so those checks read what the upgrade left on disk.
        auto storage = kvserver::makeSqliteStorage(path);
        auto db = storage->connect();
        using Keys = std::vector<std::string>;
        // b@1/9 is missing because it was deleted, yet the canvas stays at number 5: deletes take
        // numbers as well, so the last number is not the count of live strokes.
        EXPECT_EQ(keys(*db->strokes("c")), (Keys{"a@1/1", "b@1/2", "a@1/3"}));
        EXPECT_EQ(db->canvasAt("c")->seq, 5);
        // The ids stored before have their keys; the canvas nobody painted on is not listed.
        EXPECT_EQ(db->searchCanvases("kiwi", 200), (Keys{"Kiwi@7"}));
        // Matches the painter, not the canvas name: LEMON@1 painted on Kiwi@7, and its key is in
        // lower case.
        EXPECT_EQ(db->searchCanvases("lemon@", 200), (Keys{"Kiwi@7"}));
        EXPECT_EQ(db->searchCanvases("", 200), (Keys{"Kiwi@7", "c"}));
        // a@1's last append, sent again after a lost reply, is known for what it is: answered
        // from where the lost reply began, stored once.
        kvserver::Change resend;
        resend.kind = kvserver::Change::Kind::Append;
        resend.canvas = "c";
        resend.stroke = stroke("a@1", 3);
        resend.command = protocol::appendCommand("c", resend.stroke);
        const kvserver::CatchUp again = db->apply({resend}, 1000).at(0);
        // The reply starts after number 1, the stored previous value. That leaves b@1/2 and a@1/3;
        // b@1/9 is gone, but its delete has number 5, which sets the deleted flag.
        EXPECT_EQ(keys(again.strokes), (Keys{"b@1/2", "a@1/3"}));
        EXPECT_TRUE(again.deleted) << "b@1's delete after number 1";
        kvserver::Change next = resend;
        next.stroke = stroke("a@1", 4);
        next.command = protocol::appendCommand("c", next.stroke);
        // A client time not used before makes this a new stroke. The resend's reply already
        // brought a@1 up to date, so only its own stroke is left to send.
        EXPECT_EQ(keys(db->apply({next}, 1000).at(0).strokes), (Keys{"a@1/4"}));
        EXPECT_EQ(KVStroke(db->strokes("c")->back()).server_time, 1000);
        // The append at 1000 makes c more recent than Kiwi@7 with its 600, so the order turns
        // round.
        EXPECT_EQ(db->searchCanvases("", 200), (Keys{"c", "Kiwi@7"}));
        // Its ids were written without a secret: no secret can have them.
        kvserver::Change taking = next;
        // Client time 5 is unused in this canvas, so the refusal can only come from the id and not
        // from a key already taken.
        taking.stroke = stroke("b@1", 5);
        taking.command = protocol::appendCommand("c", taking.stroke);
        taking.credential = "B";
        EXPECT_EQ(db->apply({taking}, 1000).at(0).refused, kvserver::Denial::NotOwner);
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT version FROM kelvaro_schema", -1, &version, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    // Whichever version the file began with, it ends at 4, the current schema. A new schema
    // version changes this number, and the one before it then needs a step in writeVersion() and a
    // value in the list below.
    EXPECT_EQ(sqlite3_column_int(version, 0), 4);
    sqlite3_finalize(version);
    // The strokes are stored in sequence order, and their keys are still one of a kind.
    sqlite3_stmt* layout = nullptr;
    // sqlite_master keeps the text of the CREATE statement, and LIKE gives 1 when it matches. The
    // pattern depends on the exact spelling and on the key being the last clause, so rewording the
    // statement fails here even if the layout stays the same.
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT sql LIKE '%PRIMARY KEY(canvas, seq))%WITHOUT ROWID' "
                                 "FROM sqlite_master WHERE name='strokes'",
                                 -1, &layout, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(layout), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(layout, 0), 1);
    sqlite3_finalize(layout);
    // Repeats the key a@1/3 of canvas 1 under the unused number 99. The primary key on canvas and
    // number has no objection, so the refusal has to come from the rule that user and client time
    // are unique within a canvas.
    EXPECT_NE(sqlite3_exec(raw,
                           "INSERT INTO strokes(canvas, user_name, client_time, server_time, seq, "
                           "body) VALUES(1, 'a@1', 3, 1, 99, 'x')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
}

INSTANTIATE_TEST_SUITE_P(FromVersion, SqliteUpgrade, ::testing::Values(1, 2, 3));

// A server of the last version bound an id at its owner's first write, after someone else had
// stored a stroke under it without a secret: that key stays the squatter's, refused to the owner
// rather than answered with the squatter's stroke as if it were the owner's.
TEST(SqliteStorage, AKeyTakenBeforeItsIdWasBoundIsNotAnsweredAsTheOwners) {
    TempDir dir("kelvaro-sqlite-squatted");
    const std::string path = dir.path() + "/squatted.sqlite3";
    const auto change = [](const KVStroke& s, const std::string& credential) {
        kvserver::Change c;
        c.kind = kvserver::Change::Kind::Append;
        c.canvas = "c";
        c.stroke = s;
        c.command = protocol::appendCommand("c", s);
        c.credential = credential;
        return c;
    };
    // Has the same key as the owner's stroke below but other points, 99 and 98 instead of 1 and 5,
    // so the last check can tell whose stroke is stored.
    KVStroke squatted = stroke("a@1", 5);
    squatted.points_x = {99, 98};
    // Both temporaries end with this statement, so the store is closed before the file is opened
    // directly.
    kvserver::makeSqliteStorage(path)->connect()->apply({change(squatted, "")}, 100);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Puts the file in the state to be tested: the id now belongs to "A" while the stroke written
    // without a secret stays. An UPDATE that matches no row also returns SQLITE_OK, so this relies
    // on the first write having left a row for a@1 in owners.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE owners SET credential='A' WHERE user_name='a@1'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    auto storage = kvserver::makeSqliteStorage(path);
    auto db = storage->connect();
    const kvserver::CatchUp owner = db->apply({change(stroke("a@1", 5), "A")}, 200).at(0);
    EXPECT_EQ(owner.refused, kvserver::Denial::KeyTaken);
    EXPECT_TRUE(owner.strokes.empty());
    // Only the taken key is lost to the owner: a@1/6 is accepted. The next change, without the
    // secret, is refused, so a@1/7 is missing from the list below.
    EXPECT_EQ(db->apply({change(stroke("a@1", 6), "A")}, 300).at(0).refused,
              kvserver::Denial::None);
    EXPECT_EQ(db->apply({change(stroke("a@1", 7), "")}, 400).at(0).refused,
              kvserver::Denial::NotOwner);
    EXPECT_EQ(keys(*db->strokes("c")), (std::vector<std::string>{"a@1/5", "a@1/6"}));
    EXPECT_EQ(KVStroke(db->strokes("c")->front()).points_x, squatted.points_x);
}

}  // namespace

// The backends are passed as pointers, so they have to be objects that outlive the tests, as the
// constants above do.
INSTANTIATE_TEST_SUITE_P(Backends, StorageSuite, ::testing::Values(&kMemory, &kSqlite),
                         backendName);
// These tests take only a backend that can reopen its store, and the memory store has no callback
// for that.
INSTANTIATE_TEST_SUITE_P(Backends, PersistentStorageSuite, ::testing::Values(&kSqlite),
                         backendName);

}  // namespace kvtest
