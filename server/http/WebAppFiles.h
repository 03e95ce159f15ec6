// The web app's files as they were baked into the server when it was built: the build
// generates their definition from the web build's output (none when there was none).
#pragma once

#include <span>
#include <string_view>

namespace kvserver {

struct BakedFile {
    std::string_view name;
    std::string_view bytes;
};

std::span<const BakedFile> bakedWebFiles();

}  // namespace kvserver
