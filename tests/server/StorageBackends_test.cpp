// The shared storage suite against the memory store and the SQLite store.
#include <sqlite3.h>

#include "server/storage/MemoryStorage.h"
#include "server/storage/SqliteStorage.h"
#include "tests/server/Process.h"
#include "tests/server/StorageSuite.h"

namespace kvtest {

namespace {

const StorageBackend kMemory{"Memory", [] { return kvserver::makeMemoryStorage(); }, {}, {}};

std::unique_ptr<TempDir> sqliteDir;
std::string sqlitePath() {
    return sqliteDir->path() + "/test.sqlite3";
}

const StorageBackend kSqlite{
    "SQLite",
    [] {
        sqliteDir = std::make_unique<TempDir>("kelvaro-sqlite");
        return kvserver::makeSqliteStorage(sqlitePath());
    },
    [] { return kvserver::makeSqliteStorage(sqlitePath()); },
    [](int version) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(sqlitePath().c_str(), &db), SQLITE_OK);
        const std::string sql = "UPDATE kelvaro_schema SET version=" + std::to_string(version);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, StorageSuite, ::testing::Values(&kMemory, &kSqlite),
                         backendName);
INSTANTIATE_TEST_SUITE_P(Backends, PersistentStorageSuite, ::testing::Values(&kSqlite),
                         backendName);

}  // namespace kvtest
