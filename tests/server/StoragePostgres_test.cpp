// The shared storage suite against a real PostgreSQL, started by this test program.
#include <libpq-fe.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Classes/KVStroke.h"
#include "Classes/Protocol.h"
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

const std::string kOdd = "K\xc3\x89wi\\@7";

// Runs statements (one, when it has parameters, which are texts); fails the test when they fail.
void run(PGconn* conn, const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* r = params.empty() ? PQexec(conn, sql.c_str())
                                 : PQexecParams(conn, sql.c_str(), int(values.size()), nullptr,
                                                values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
}

KVStroke stroke(const std::string& user, std::int64_t client_time) {
    KVStroke s;
    s.user_name = user;
    s.client_time = client_time;
    s.points_x = {1, 5};
    s.points_y = {2, 9};
    return s;
}

std::vector<std::string> keys(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
        const KVStroke s(t);
        out.push_back(s.user_name + "/" + std::to_string(s.client_time));
    }
    return out;
}

// A database as servers of schema version 1 wrote it: canvas c with a@1/1 (number 1), b@1/2 (2)
// and a@1/3 (3); b@1/9 appended and deleted (4, 5); a@1 was last sent the canvas up to number 3
// and, before its append of a@1/3, up to number 1, its last command kept as its text. Beside it
// canvas 2, whose id holds a capital, a letter beyond ASCII and a backslash (bytes that the text
// forms of the migration must keep), painted by LEMON@1 later than c, and kiwi@8, which a
// get_strokes registered and nobody painted on.
void writeVersion1(const std::string& conninfo) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    run(conn, R"sql(
CREATE TABLE kelvaro_schema(version bigint NOT NULL);
CREATE TABLE canvases(id bigserial PRIMARY KEY, name bytea NOT NULL UNIQUE,
    last_seq bigint NOT NULL DEFAULT 0, last_time bigint NOT NULL DEFAULT 0,
    active_at bigint NOT NULL);
CREATE INDEX canvases_by_activity ON canvases(active_at, id);
CREATE TABLE strokes(canvas bigint NOT NULL REFERENCES canvases(id), user_name bytea NOT NULL,
    client_time bigint NOT NULL, server_time bigint NOT NULL, seq bigint NOT NULL,
    deleted_seq bigint, body bytea NOT NULL, PRIMARY KEY(client_time, canvas, user_name));
CREATE INDEX strokes_by_seq ON strokes(canvas, seq);
CREATE INDEX strokes_by_deletion ON strokes(canvas, deleted_seq) WHERE deleted_seq IS NOT NULL;
CREATE TABLE painters(user_name bytea NOT NULL, canvas bigint NOT NULL,
    PRIMARY KEY(user_name, canvas));
CREATE TABLE deliveries(canvas bigint NOT NULL, user_name bytea NOT NULL,
    delivered bigint NOT NULL, previous bigint NOT NULL, last_command bytea NOT NULL,
    PRIMARY KEY(canvas, user_name));
INSERT INTO kelvaro_schema(version) VALUES(1);
INSERT INTO canvases VALUES(1, 'c', 5, 400, 500), (3, 'kiwi@8', 0, 0, 700);
INSERT INTO painters VALUES('a@1', 1), ('b@1', 1), ('LEMON@1', 2);
)sql");
    run(conn, "INSERT INTO canvases VALUES(2, convert_to($1, 'UTF8'), 1, 600, 600)", {kOdd});
    struct Row {
        const char* user;
        std::int64_t client_time, server_time, seq, deleted_seq;
    };
    for (const Row& r :
         {Row{"a@1", 1, 100, 1, 0}, Row{"b@1", 2, 200, 2, 0}, Row{"a@1", 3, 300, 3, 0},
          Row{"b@1", 9, 400, 4, 5}, Row{"LEMON@1", 1, 600, 1, 0}}) {
        KVStroke s = stroke(r.user, r.client_time);
        s.server_time = r.server_time;
        run(conn,
            "INSERT INTO strokes VALUES($7::bigint, convert_to($1, 'UTF8'), $2::bigint, "
            "$3::bigint, $4::bigint, NULLIF($5::bigint, 0), convert_to($6, 'UTF8'))",
            {r.user, std::to_string(r.client_time), std::to_string(r.server_time),
             std::to_string(r.seq), std::to_string(r.deleted_seq), s.toString(),
             r.user[0] == 'L' ? "2" : "1"});
    }
    run(conn, "INSERT INTO deliveries VALUES(1, 'a@1', 3, 1, convert_to($1, 'UTF8'))",
        {protocol::appendCommand("c", stroke("a@1", 3))});
    PQfinish(conn);
}

TEST(PostgresStorage, ADatabaseOfTheFirstSchemaKnowsAResendOfItsLastCommand) {
    const std::string conninfo = PostgresCluster::shared().createDatabase("version1");
    writeVersion1(conninfo);
    auto storage = kvserver::makePostgresStorage(conninfo, 4);
    auto db = storage->connect();
    using Keys = std::vector<std::string>;
    ASSERT_TRUE(db->strokes("c"));
    EXPECT_EQ(keys(*db->strokes("c")), (Keys{"a@1/1", "b@1/2", "a@1/3"}));
    // The ids stored before have their keys, other bytes kept; the canvas nobody painted on is
    // not listed.
    using Ids = std::vector<std::string>;
    EXPECT_EQ(db->searchCanvases("k\xc3\x89WI\\", 200), (Ids{kOdd}));
    EXPECT_TRUE(db->searchCanvases("k\xc3\xa9", 200).empty());
    EXPECT_EQ(db->searchCanvases("lemon@", 200), (Ids{kOdd}));
    EXPECT_EQ(db->searchCanvases("", 200), (Ids{kOdd, "c"}));
    // a@1's last append, sent again after a lost reply, is answered from where the lost reply
    // began, and stored once.
    kvserver::Change resend;
    resend.kind = kvserver::Change::Kind::Append;
    resend.canvas = "c";
    resend.stroke = stroke("a@1", 3);
    resend.command = protocol::appendCommand("c", resend.stroke);
    const kvserver::CatchUp again = db->apply({resend}, 1000).at(0);
    EXPECT_EQ(keys(again.strokes), (Keys{"b@1/2", "a@1/3"}));
    EXPECT_TRUE(again.deleted) << "b@1's delete after number 1";
    EXPECT_EQ(keys(*db->strokes("c")), (Keys{"a@1/1", "b@1/2", "a@1/3"}));
    // Its ids were written without a secret: no secret can have them.
    kvserver::Change taking = resend;
    taking.stroke = stroke("b@1", 5);
    taking.command = protocol::appendCommand("c", taking.stroke);
    taking.credential = "B";
    EXPECT_EQ(db->apply({taking}, 1000).at(0).refused, kvserver::Denial::NotOwner);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, StorageSuite, ::testing::Values(&kPostgres), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, PersistentStorageSuite, ::testing::Values(&kPostgres),
                         backendName);

}  // namespace kvtest
