#include "server/storage/SearchKey_p.h"

#include "Classes/Protocol.h"

namespace kvserver {

std::string searchKey(std::string_view text) {
    std::string key(text);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return key;
}

std::string prefixEnd(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    // A prefix of 0xff bytes alone has no next string of its length: every key up to the longest
    // an id may be is below one byte more of them.
    if (end.empty()) return std::string(protocol::kMaxIdBytes + 1, '\xff');
    end.back() = char(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

}  // namespace kvserver
