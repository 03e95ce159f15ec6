#include "server/storage/Schema_p.h"

#include <cstdint>

namespace kvserver {

namespace {

// Texts compare byte by byte, so a prefix "<nickname>@" is the range ["<nickname>@",
// "<nickname>A").
// A canvas's server times grow with its sequence numbers (each stored stroke gets more than the
// last), so sequence order is (server_time, client_time) order and serves both the catch-up
// and get_strokes.
constexpr const char* kTemplate = R"sql(
CREATE TABLE kelvaro_schema(version {I} NOT NULL);
CREATE TABLE canvases(
    id {ID},
    name {B} NOT NULL UNIQUE,
    last_seq {I} NOT NULL DEFAULT 0,
    last_time {I} NOT NULL DEFAULT 0,
    active_at {I} NOT NULL);
CREATE INDEX canvases_by_activity ON canvases(active_at, id);
{STROKES}
{DELIVERIES}
CREATE TABLE painters(
    user_name {B} NOT NULL,
    canvas {I} NOT NULL,
    PRIMARY KEY(user_name, canvas)){K};
INSERT INTO kelvaro_schema(version) VALUES({V});
)sql";

constexpr const char* kStrokes = R"sql(
CREATE TABLE strokes(
    canvas {I} NOT NULL REFERENCES canvases(id),
    user_name {B} NOT NULL,
    client_time {I} NOT NULL,
    server_time {I} NOT NULL,
    seq {I} NOT NULL,
    deleted_seq {I},
    body {B} NOT NULL,
    PRIMARY KEY(client_time, canvas, user_name));
CREATE INDEX strokes_by_seq ON strokes(canvas, seq);
CREATE INDEX strokes_by_deletion ON strokes(canvas, deleted_seq) WHERE deleted_seq IS NOT NULL;)sql";

// SQLite keeps the rows that every commit rewrites (one per user it answers) small: a digest
// of the last command instead of its text.
constexpr const char* kSqliteDeliveries = R"sql(
CREATE TABLE deliveries(
    canvas INTEGER NOT NULL,
    user_name TEXT NOT NULL,
    delivered INTEGER NOT NULL,
    previous INTEGER NOT NULL,
    last_command_digest TEXT NOT NULL,
    PRIMARY KEY(canvas, user_name)) WITHOUT ROWID;)sql";

constexpr const char* kPostgresDeliveries = R"sql(
CREATE TABLE deliveries(
    canvas bigint NOT NULL,
    user_name bytea NOT NULL,
    delivered bigint NOT NULL,
    previous bigint NOT NULL,
    last_command bytea NOT NULL,
    PRIMARY KEY(canvas, user_name));)sql";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

const SqlDialect kSqliteDialect{
    2, "INTEGER", "TEXT", "INTEGER PRIMARY KEY", " WITHOUT ROWID", kSqliteDeliveries};
const SqlDialect kPostgresDialect{1,  "bigint",           "bytea", "bigserial PRIMARY KEY",
                                  "", kPostgresDeliveries};

std::string schemaSql(const SqlDialect& dialect) {
    std::string sql = kTemplate;
    replaceAll(sql, "{STROKES}", kStrokes);
    replaceAll(sql, "{DELIVERIES}", dialect.deliveries);
    replaceAll(sql, "{ID}", dialect.id);
    replaceAll(sql, "{I}", dialect.integer);
    replaceAll(sql, "{B}", dialect.bytes);
    replaceAll(sql, "{K}", dialect.key_only);
    replaceAll(sql, "{V}", std::to_string(dialect.version));
    return sql;
}

std::string deliveriesSql(const SqlDialect& dialect) {
    return dialect.deliveries;
}

StorageError unknownSchemaVersion(const SqlDialect& dialect, const std::string& found) {
    return StorageError("the database's schema version is " + (found.empty() ? "missing" : found) +
                        ", this server knows version " + std::to_string(dialect.version));
}

std::string commandDigest(std::string_view command) {
    // FNV-1a, and a multiply-rotate hash over the same bytes from another start.
    std::uint64_t a = 14695981039346656037ull, b = 0x9E3779B97F4A7C15ull ^ command.size();
    for (const char c : command) {
        const auto byte = static_cast<unsigned char>(c);
        a = (a ^ byte) * 1099511628211ull;
        b = (b ^ byte) * 0xff51afd7ed558ccdull;
        b = (b << 29) | (b >> 35);
    }
    a ^= command.size();
    b ^= b >> 33;
    b *= 0xc4ceb9fe1a85ec53ull;
    b ^= b >> 33;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[std::size_t(15 - i)] = kHex[(a >> (4 * i)) & 15];
        out[std::size_t(31 - i)] = kHex[(b >> (4 * i)) & 15];
    }
    return out;
}

}  // namespace kvserver
