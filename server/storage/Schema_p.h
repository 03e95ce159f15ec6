// The tables of the database backends, written once for both SQL dialects, and the version
// number they carry so that a later server can tell what it opens and migrate it.
#pragma once

#include <string>

#include "server/storage/Storage.h"

namespace kvserver {

constexpr int kSchemaVersion = 4;

struct SqlDialect {
    const char* integer;  // a signed 64-bit integer column
    const char* bytes;    // a text kept byte for byte, compared byte by byte
    const char* id;       // an integer primary key that the database assigns
    // What follows a table to be stored in the order of its primary key, where the dialect
    // can say so, and whether it can (else a table is a heap beside its key's index).
    const char* key_only;
    bool clustered;
    // The search key (SearchKey_p.h) of the column {X}, for the rows stored before there were
    // keys.
    const char* search_key;
};

// SQLite's is the server's own function, which the schema's connection provides
// (kSqliteSearchKeyFunction); PostgreSQL's turns the bytes into text that keeps ASCII as it is
// and every other byte as digits, and translates the capitals alone, whatever the locale.
inline constexpr const char* kSqliteSearchKeyFunction = "kelvaro_search_key";
inline constexpr SqlDialect kSqliteDialect{"INTEGER",        "TEXT", "INTEGER PRIMARY KEY",
                                           " WITHOUT ROWID", true,   "kelvaro_search_key({X})"};
inline constexpr SqlDialect kPostgresDialect{
    "bigint",
    "bytea",
    "bigserial PRIMARY KEY",
    "",
    false,
    "decode(translate(encode({X}, 'escape'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', "
    "'abcdefghijklmnopqrstuvwxyz'), 'escape')"};

// The statements that create every table and index and record kSchemaVersion.
std::string schemaSql(const SqlDialect& dialect);
// The statements that bring a database of an earlier version (`found` as the database holds it)
// to kSchemaVersion; empty when no migration knows that version.
std::string migrationSql(const std::string& found, const SqlDialect& dialect);

// The refusal to open a database of another version (`found` as the database holds it).
StorageError unknownSchemaVersion(const std::string& found);

}  // namespace kvserver
