// The storage test suite that every backend passes: the same changes, the same replies.
// A backend is given as a factory of fresh stores; a persistent one can also open a second
// store on the same data (a restart, or a second server process) and set its schema version.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "server/storage/Storage.h"

namespace kvtest {

struct StorageBackend {
    std::string name;
    // A new, empty store; called once per test.
    std::function<std::unique_ptr<kvserver::Storage>()> fresh;
    // Another store on the data of the last fresh() one; empty for a store that keeps nothing.
    std::function<std::unique_ptr<kvserver::Storage>()> reopen;
    // Writes a schema version into the data of the last fresh() one, outside the server.
    std::function<void(int version)> setSchemaVersion;
};

class StorageSuite : public ::testing::TestWithParam<const StorageBackend*> {};
class PersistentStorageSuite : public ::testing::TestWithParam<const StorageBackend*> {};

inline std::string backendName(const ::testing::TestParamInfo<const StorageBackend*>& info) {
    return info.param->name;
}

}  // namespace kvtest
