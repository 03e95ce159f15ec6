// The backend for more than one machine: PostgreSQL through libpq. Several kelvaro-server
// processes may share one database: a change locks its canvas row before it reads the canvas's
// last sequence number and server time, so the processes behave as one server. Texts are kept
// as bytea, byte for byte, whatever the database's encoding.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "server/storage/Storage.h"

namespace kvserver {

// Connects with the libpq connection string `conninfo` ("host=... port=... dbname=...") and
// creates or checks the schema. `connections` is how many connections may write at once.
// Throws StorageError when the database cannot be reached or carries an unknown schema. A
// statement, or the wait for a lock, ends in a StorageError after `timeout_ms`.
std::unique_ptr<Storage> makePostgresStorage(const std::string& conninfo, std::size_t connections,
                                             int timeout_ms = 10000);

}  // namespace kvserver
