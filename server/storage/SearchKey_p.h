// How a search matches ids, written once for every backend: a nickname finds the ids that begin
// with it, ASCII letters compared without case, every other byte as it stands. The backends keep
// each canvas id and painter id as its key beside it and read the keys of a prefix as one range.
#pragma once

#include <string>
#include <string_view>

namespace kvserver {

// `text` with its ASCII capitals made small; nothing else changes, so a key is as long as its id.
std::string searchKey(std::string_view text);

// The keys that begin with `prefix` are exactly those from `prefix` up to this one, excluded:
// keys compare byte by byte, and none is longer than an id may be.
std::string prefixEnd(std::string_view prefix);

}  // namespace kvserver
