// A store that lives in memory only, for tests of everything above the storage: the same rules
// as the database backends, no durability. All connections share one state under one lock.
#pragma once

#include <memory>

#include "server/storage/Storage.h"

namespace kvserver {

std::unique_ptr<Storage> makeMemoryStorage();

}  // namespace kvserver
