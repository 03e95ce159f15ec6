// The parts of the user-defaults store that work on its copy in memory alone, shared by every
// build: reading a string, going through an array, setting a value.
#include "platform/foundation/UserDefaults.h"

#include <utility>

namespace foundation {

// Copies out of the view, so the result survives later changes to the store. A large string is
// also read into the map on the way.
std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    if (const auto s = stringViewForKey(key)) return std::string(*s);
    return std::nullopt;
}

std::optional<std::string_view> UserDefaults::stringViewForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const StoredString* stored = std::get_if<StoredString>(&it->second)) {
        // The buffer takes the size recorded in the marker, and the marker is replaced only once
        // the read succeeds, so a failed read can be repeated.
        std::string s(stored->size, '\0');
        if (!readString(key, 0, s.data(), s.size())) return std::nullopt;
        it->second = std::move(s);
    }
    if (const std::string* s = std::get_if<std::string>(&it->second)) return std::string_view(*s);
    return std::nullopt;
}

// Answers from the marker for a large string, without touching the file.
std::optional<std::size_t> UserDefaults::stringSizeForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const StoredString* stored = std::get_if<StoredString>(&it->second)) return stored->size;
    if (const std::string* s = std::get_if<std::string>(&it->second)) return s->size();
    return std::nullopt;
}

bool UserDefaults::copyStringForKey(std::string_view key, std::size_t offset, char* into,
                                    std::size_t size) const {
    const std::optional<std::size_t> length = stringSizeForKey(key);
    // Subtracting avoids the overflow that offset + size could cause. With length 10 and offset 8,
    // size 2 passes and size 3 fails; offset 10 with size 0 is allowed.
    if (!length || offset > *length || size > *length - offset) return false;
    const auto it = values_.find(key);
    if (const std::string* s = std::get_if<std::string>(&it->second)) {
        s->copy(into, size, offset);
        return true;
    }
    return readString(key, offset, into, size);
}

bool UserDefaults::forEachInArray(std::string_view key,
                                  const std::function<void(std::string_view item)>& each) const {
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    // The marker is left in place, so each pass reads the file again; only arrayForKey keeps the
    // items.
    if (std::holds_alternative<Stored>(it->second)) return readItems(key, each);
    const Array* a = std::get_if<Array>(&it->second);
    if (a == nullptr) return false;
    for (const std::string& item : *a) each(item);
    return true;
}

// Replaces whatever the key held, markers included, which write relies on. The key counts as
// changed even if the value is equal.
void UserDefaults::setObject_forKey(std::string value, std::string_view key) {
    values_.insert_or_assign(std::string(key), Value(std::move(value)));
    changed_.emplace(key);
}

void UserDefaults::setObject_forKey(Array value, std::string_view key) {
    values_.insert_or_assign(std::string(key), Value(std::move(value)));
    changed_.emplace(key);
}

}  // namespace foundation
