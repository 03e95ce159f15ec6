#include "server/storage/Schema_p.h"

namespace kvserver {

namespace {

// Texts compare byte by byte, so the ids that begin with a prefix are one range of an index
// (SearchKey_p.h); a search reads the lower-cased keys beside the ids. A canvas is listed once
// it has a change: only those are in the search's indexes.
// A canvas's server times grow with its sequence numbers (each stored stroke gets more than the
// last), so sequence order is (server_time, client_time) order. The strokes are stored in that
// order ({STROKES}): a get_strokes or a catch-up reads one range of the table itself, and a
// stroke is written to the table and its key's index only. The stroke key starts with
// client_time: clients' clocks roughly agree, so new keys land near one edge of that index and
// a commit writes few of its pages.
constexpr const char* kTemplate = R"sql(
CREATE TABLE kelvaro_schema(version {I} NOT NULL);
CREATE TABLE canvases(
    id {ID},
    name {B} NOT NULL UNIQUE,
    last_seq {I} NOT NULL DEFAULT 0,
    last_time {I} NOT NULL DEFAULT 0,
    active_at {I} NOT NULL,
    name_key {B} NOT NULL);
{STROKES}
{STROKE_INDEXES}
CREATE TABLE painters(
    user_name {B} NOT NULL,
    canvas {I} NOT NULL,
    user_key {B} NOT NULL,
    PRIMARY KEY(user_name, canvas)){K};
CREATE TABLE deliveries(
    canvas {I} NOT NULL,
    user_name {B} NOT NULL,
    delivered {I} NOT NULL,
    previous {I} NOT NULL,
    last_command {B} NOT NULL,
    PRIMARY KEY(canvas, user_name));
{OWNERS}
{SEARCH}
INSERT INTO kelvaro_schema(version) VALUES({V});
)sql";

// The strokes of each canvas in sequence order, under the name {NAME}.
constexpr const char* kStrokes = R"sql(
CREATE TABLE {NAME}(
    canvas {I} NOT NULL REFERENCES canvases(id),
    user_name {B} NOT NULL,
    client_time {I} NOT NULL,
    server_time {I} NOT NULL,
    seq {I} NOT NULL,
    deleted_seq {I},
    body {B} NOT NULL,
    secured {I} NOT NULL DEFAULT 0,
    PRIMARY KEY(canvas, seq)){K};)sql";

constexpr const char* kStrokeIndexes = R"sql(
CREATE UNIQUE INDEX strokes_by_key ON strokes(client_time, canvas, user_name);
CREATE INDEX strokes_by_deletion ON strokes(canvas, deleted_seq) WHERE deleted_seq IS NOT NULL;)sql";

// The indexes a search reads: the canvases by activity and by key, the painters by key.
constexpr const char* kSearch = R"sql(
CREATE INDEX canvases_by_activity ON canvases(active_at, id) WHERE last_seq > 0;
CREATE INDEX canvases_by_key ON canvases(name_key) WHERE last_seq > 0;
CREATE INDEX painters_by_key ON painters(user_key, canvas);)sql";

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
)sql";

// From version 2, whose search compared every row: the keys of the ids stored so far, and the
// activity index without the canvases that a get_strokes registered and nobody changed.
constexpr const char* kFromVersion2 = R"sql(
ALTER TABLE canvases ADD COLUMN name_key {B} NOT NULL DEFAULT '';
ALTER TABLE painters ADD COLUMN user_key {B} NOT NULL DEFAULT '';
UPDATE canvases SET name_key={KEY_OF_NAME};
UPDATE painters SET user_key={KEY_OF_USER};
DROP INDEX canvases_by_activity;
{SEARCH}
)sql";

// From version 3, whose strokes were stored in key order beside an index in sequence order:
// SQLite copies them into a table in sequence order; PostgreSQL, whose table is a heap either
// way, swaps its primary key for the index in sequence order.
constexpr const char* kFromVersion3Sqlite = R"sql(
{STROKES_AS_strokes_in_seq_order}
INSERT INTO strokes_in_seq_order(canvas, user_name, client_time, server_time, seq, deleted_seq,
    body, secured)
    SELECT canvas, user_name, client_time, server_time, seq, deleted_seq, body, secured
    FROM strokes ORDER BY canvas, seq;
DROP TABLE strokes;
ALTER TABLE strokes_in_seq_order RENAME TO strokes;
{STROKE_INDEXES}
)sql";
constexpr const char* kFromVersion3Postgres = R"sql(
ALTER TABLE strokes DROP CONSTRAINT strokes_pkey;
DROP INDEX strokes_by_seq;
ALTER TABLE strokes ADD PRIMARY KEY(canvas, seq);
CREATE UNIQUE INDEX strokes_by_key ON strokes(client_time, canvas, user_name);
)sql";

constexpr const char* kVersionUpdate = "UPDATE kelvaro_schema SET version={V};\n";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string filled(const char* sql_template, const SqlDialect& dialect) {
    std::string sql = sql_template;
    std::string strokes = kStrokes, renamed = kStrokes;
    replaceAll(strokes, "{NAME}", "strokes");
    replaceAll(renamed, "{NAME}", "strokes_in_seq_order");
    replaceAll(sql, "{STROKES}", strokes);
    replaceAll(sql, "{STROKES_AS_strokes_in_seq_order}", renamed);
    replaceAll(sql, "{STROKE_INDEXES}", kStrokeIndexes);
    replaceAll(sql, "{OWNERS}", kOwners);
    replaceAll(sql, "{SEARCH}", kSearch);
    std::string keyOfName = dialect.search_key, keyOfUser = dialect.search_key;
    replaceAll(keyOfName, "{X}", "name");
    replaceAll(keyOfUser, "{X}", "user_name");
    replaceAll(sql, "{KEY_OF_NAME}", keyOfName);
    replaceAll(sql, "{KEY_OF_USER}", keyOfUser);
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
    std::string steps;
    if (found == "1") steps = kFromVersion1;
    if (found == "1" || found == "2") steps += kFromVersion2;
    if (found == "1" || found == "2" || found == "3")
        steps += dialect.clustered ? kFromVersion3Sqlite : kFromVersion3Postgres;
    if (steps.empty()) return {};
    return filled((steps + kVersionUpdate).c_str(), dialect);
}

StorageError unknownSchemaVersion(const std::string& found) {
    return StorageError("the database's schema version is " + (found.empty() ? "missing" : found) +
                        ", this server knows version " + std::to_string(kSchemaVersion));
}

}  // namespace kvserver
