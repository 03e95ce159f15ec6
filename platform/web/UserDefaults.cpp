// The user-defaults store of the browser build: the page's storage (localStorage), one item
// per key under the prefix "kelvaro/" (file() names the prefix). An item holds the value's
// bytes exactly, one character per byte: "s" and a byte string, or "a" and an array as
// <decimal length>":"<bytes> per element. The page's origin scopes the storage, as a profile
// directory does natively.
#include "platform/foundation/UserDefaults.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/foundation/Log.h"
#include "platform/web/Bridge_p.h"

namespace foundation {

namespace {

constexpr const char* Prefix = "kelvaro/";

std::string encode(const std::string& value) {
    return "s" + value;
}

std::string encode(const UserDefaults::Array& value) {
    std::string out = "a";
    for (const std::string& element : value) out += std::to_string(element.size()) + ":" + element;
    return out;
}

std::optional<std::variant<std::string, UserDefaults::Array>> decode(std::string_view item) {
    if (item.empty()) return std::nullopt;
    if (item[0] == 's') return std::string(item.substr(1));
    if (item[0] != 'a') return std::nullopt;
    UserDefaults::Array array;
    std::size_t at = 1;
    while (at < item.size()) {
        std::size_t length = 0, digits = 0;
        while (at < item.size() && item[at] >= '0' && item[at] <= '9' && digits < 10) {
            length = length * 10 + std::size_t(item[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || at >= item.size() || item[at] != ':' || item.size() - at - 1 < length)
            return std::nullopt;
        array.emplace_back(item.substr(at + 1, length));
        at += 1 + length;
    }
    return array;
}

void appendRecord(std::string& out, std::string_view bytes) {
    const auto length = std::uint32_t(bytes.size());
    char prefix[4];
    std::memcpy(prefix, &length, sizeof prefix);
    out.append(prefix, sizeof prefix);
    out.append(bytes);
}

}  // namespace

// Nothing to hold open: the storage is the page's.
struct UserDefaults::Database {};

UserDefaults& UserDefaults::standardUserDefaults() {
    static UserDefaults store(Prefix);
    return store;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    if (!open()) debugLog("defaults: the browser's storage cannot be read; nothing is kept");
}

UserDefaults::~UserDefaults() = default;

bool UserDefaults::open() {
    if (!load()) return false;
    db_ = std::make_unique<Database>();
    return true;
}

bool UserDefaults::load() {
    std::uint8_t* block = kvweb_storage_load(file_.c_str());
    if (block == nullptr) return false;
    std::uint32_t total = 0;
    std::memcpy(&total, block, sizeof total);
    const std::string_view all(reinterpret_cast<const char*>(block + 4), total);
    std::size_t at = 0;
    const auto next = [&](std::string_view& out) {
        std::uint32_t length = 0;
        if (all.size() - at < 4) return false;
        std::memcpy(&length, all.data() + at, sizeof length);
        if (all.size() - at - 4 < length) return false;
        out = all.substr(at + 4, length);
        at += 4 + length;
        return true;
    };
    std::string_view key, item;
    while (next(key) && next(item)) {
        if (auto value = decode(item))
            std::visit(
                [&](auto& v) { values_.insert_or_assign(std::string(key), Value(std::move(v))); },
                *value);
    }
    std::free(block);
    return true;
}

std::optional<UserDefaults::Array> UserDefaults::arrayForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* a = std::get_if<Array>(&it->second)) return *a;
    return std::nullopt;
}

// The page's storage is read whole when the store opens, so no array waits in it to be read.
bool UserDefaults::readItems(std::string_view, const std::function<void(std::string_view)>&) const {
    return false;
}

// Nor does a string.
bool UserDefaults::readString(std::string_view, std::size_t, char*, std::size_t) const {
    return false;
}

bool UserDefaults::synchronize() {
    if (changed_.empty()) return true;
    if (!db_ || !write()) {
        debugLog("defaults: the browser's storage refused the changes (full or switched off)");
        return false;
    }
    changed_.clear();
    return true;
}

bool UserDefaults::write() {
    std::string records;
    for (const std::string& key : changed_) {
        appendRecord(records, key);
        const Value& value = values_.at(key);
        if (const auto* text = std::get_if<std::string>(&value))
            appendRecord(records, encode(*text));
        else if (const auto* array = std::get_if<Array>(&value))
            appendRecord(records, encode(*array));
    }
    return kvweb_storage_write(file_.c_str(), reinterpret_cast<const std::uint8_t*>(records.data()),
                               int(records.size())) != 0;
}

}  // namespace foundation
