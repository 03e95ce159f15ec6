// The embedded backend: one SQLite file in WAL mode. Every commit is synced before it returns
// (synchronous=FULL), so a reply is sent only for a change that survives a crash; one writer
// connection takes many changes per transaction (group commit) while readers run beside it.
#pragma once

#include <memory>
#include <string>

#include "server/storage/Storage.h"

namespace kvserver {

// The bytes the write-ahead log is kept near: a log past it is copied into the database and
// truncated, as is one that a failed write grew, and a log that starts over is cut back to it.
inline constexpr long long kSqliteLogBudget = 4LL << 20;

// Opens (creating if needed) the database at `path` and its schema. Throws StorageError when
// the file cannot be opened, or carries a schema this server does not know; an existing file
// that cannot be written now (its mode, a full disk) is opened all the same, and writes to it
// fail until it can be written. A lock
// held by another process is waited for at most `busy_timeout_ms`.
std::unique_ptr<Storage> makeSqliteStorage(const std::string& path, int busy_timeout_ms = 10000);

// Copies the database at `from` to `to` while a server may be writing it (SQLite's online
// backup): the copy is one snapshot, holding every commit made before it began, read
// `pages_per_step` pages at a time so that the writer goes on meanwhile (in WAL mode it never
// waits for the copy). It is made beside `to` and renamed onto it once whole and synced, so
// `to` never holds part of a copy. Gives the pages copied; throws StorageError when `from` is
// not a database of this server or a file cannot be read or written.
long long backupSqlite(const std::string& from, const std::string& to, int pages_per_step = 1024);

}  // namespace kvserver
