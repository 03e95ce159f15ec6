// The listening side of the PostgreSQL storage's hints: what other processes on the same database
// changed, and how many watchers they have. Made by the storage's listenForChanges.
#pragma once

#include <memory>
#include <string>

#include "server/storage/Storage.h"

namespace kvserver {

// Connects and LISTENs now (throws StorageError when the database cannot be reached); then calls
// `handlers` on a thread of its own until destroyed.
std::unique_ptr<ChangeHints> listenForPostgresHints(const std::string& conninfo,
                                                    HintHandlers handlers);

}  // namespace kvserver
