// The shared storage suite against a real PostgreSQL, started by this test program.
#include <libpq-fe.h>

#include <optional>
#include <stdexcept>

#include "server/storage/PostgresStorage.h"
#include "tests/server/PostgresCluster.h"
#include "tests/server/StorageSuite.h"

namespace kvtest {

namespace {

std::string current;
int databases = 0;

const StorageBackend kPostgres{
    "PostgreSQL",
    [] {
        current = PostgresCluster::shared().createDatabase("suite" + std::to_string(++databases));
        return kvserver::makePostgresStorage(current, 4);
    },
    [] { return kvserver::makePostgresStorage(current, 4); },
    [](int version) {
        PGconn* conn = PQconnectdb(current.c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        const std::string sql = "UPDATE kelvaro_schema SET version=" + std::to_string(version);
        PGresult* r = PQexec(conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(conn);
    }};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, StorageSuite, ::testing::Values(&kPostgres), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, PersistentStorageSuite, ::testing::Values(&kPostgres),
                         backendName);

}  // namespace kvtest
