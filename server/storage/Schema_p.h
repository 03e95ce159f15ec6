// The tables of the database backends, written once for both SQL dialects where they agree,
// and the version number each dialect's schema carries so that a later server can tell what it
// opens and migrate it.
#pragma once

#include <string>

#include "server/storage/Storage.h"

namespace kvserver {

struct SqlDialect {
    int version;             // of this dialect's schema
    const char* integer;     // a signed 64-bit integer column
    const char* bytes;       // a text kept byte for byte, compared byte by byte
    const char* id;          // an integer primary key that the database assigns
    const char* key_only;    // what follows a table that is nothing but its key
    const char* deliveries;  // the statement that creates the deliveries table
};

// SQLite, version 2: a delivery holds a digest of the user's last command (commandDigest)
// instead of its text, so that the rows every commit rewrites fit in few pages. Version 1
// files are upgraded in place.
extern const SqlDialect kSqliteDialect;
// PostgreSQL, version 1: deliveries with the text of the last command.
extern const SqlDialect kPostgresDialect;

// The statements that create every table and index and record the dialect's version.
std::string schemaSql(const SqlDialect& dialect);

// The statement that creates the deliveries table alone.
std::string deliveriesSql(const SqlDialect& dialect);

// The refusal to open a database of another version (`found` as the database holds it).
StorageError unknownSchemaVersion(const SqlDialect& dialect, const std::string& found);

// 32 hex digits that tell one command line from another: two 64-bit hashes of its bytes and
// length. Recognising a resend by it mistakes two different commands with odds of 2^-128.
std::string commandDigest(std::string_view command);

}  // namespace kvserver
