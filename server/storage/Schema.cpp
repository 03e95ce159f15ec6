#include "server/storage/Schema_p.h"

namespace kvserver {

namespace {

// Texts compare byte by byte, so a prefix "<nickname>@" is the range ["<nickname>@",
// "<nickname>A").
// A canvas's server times grow with its sequence numbers (each stored stroke gets more than the
// last), so sequence order is (server_time, client_time) order and one index serves both the
// catch-up and get_strokes. The stroke key starts with client_time: clients' clocks roughly
// agree, so new keys land near one edge of the index and a commit writes few of its pages.
constexpr const char* kTemplate = R"sql(
CREATE TABLE kelvaro_schema(version {I} NOT NULL);
CREATE TABLE canvases(
    id {ID},
    name {B} NOT NULL UNIQUE,
    last_seq {I} NOT NULL DEFAULT 0,
    last_time {I} NOT NULL DEFAULT 0,
    active_at {I} NOT NULL);
CREATE INDEX canvases_by_activity ON canvases(active_at, id);
CREATE TABLE strokes(
    canvas {I} NOT NULL REFERENCES canvases(id),
    user_name {B} NOT NULL,
    client_time {I} NOT NULL,
    server_time {I} NOT NULL,
    seq {I} NOT NULL,
    deleted_seq {I},
    body {B} NOT NULL,
    secured {I} NOT NULL DEFAULT 0,
    PRIMARY KEY(client_time, canvas, user_name));
CREATE INDEX strokes_by_seq ON strokes(canvas, seq);
CREATE INDEX strokes_by_deletion ON strokes(canvas, deleted_seq) WHERE deleted_seq IS NOT NULL;
CREATE TABLE painters(
    user_name {B} NOT NULL,
    canvas {I} NOT NULL,
    PRIMARY KEY(user_name, canvas)){K};
CREATE TABLE deliveries(
    canvas {I} NOT NULL,
    user_name {B} NOT NULL,
    delivered {I} NOT NULL,
    previous {I} NOT NULL,
    last_command {B} NOT NULL,
    PRIMARY KEY(canvas, user_name));
{OWNERS}
INSERT INTO kelvaro_schema(version) VALUES({V});
)sql";

// A user id's owner: the keyed hash of the secret of the first change that named it, empty for
// an id first written under without one (open to writes without a secret). The settings the
// server keeps itself, such as the key of that hash.
constexpr const char* kOwners = R"sql(
CREATE TABLE owners(
    user_name {B} PRIMARY KEY,
    credential {B} NOT NULL){K};
CREATE TABLE settings(
    name {B} PRIMARY KEY,
    value {B} NOT NULL){K};)sql";

// From version 1, which had no owners: every stroke stored so far was written without a secret.
constexpr const char* kFromVersion1 = R"sql(
ALTER TABLE strokes ADD COLUMN secured {I} NOT NULL DEFAULT 0;
{OWNERS}
UPDATE kelvaro_schema SET version={V};
)sql";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string filled(const char* sql_template, const SqlDialect& dialect) {
    std::string sql = sql_template;
    replaceAll(sql, "{OWNERS}", kOwners);
    replaceAll(sql, "{ID}", dialect.id);
    replaceAll(sql, "{I}", dialect.integer);
    replaceAll(sql, "{B}", dialect.bytes);
    replaceAll(sql, "{K}", dialect.key_only);
    replaceAll(sql, "{V}", std::to_string(kSchemaVersion));
    return sql;
}

}  // namespace

std::string schemaSql(const SqlDialect& dialect) {
    return filled(kTemplate, dialect);
}

std::string migrationSql(const std::string& found, const SqlDialect& dialect) {
    if (found == "1") return filled(kFromVersion1, dialect);
    return {};
}

StorageError unknownSchemaVersion(const std::string& found) {
    return StorageError("the database's schema version is " + (found.empty() ? "missing" : found) +
                        ", this server knows version " + std::to_string(kSchemaVersion));
}

}  // namespace kvserver
