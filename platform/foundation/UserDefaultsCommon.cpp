// The parts of the user-defaults store that work on its copy in memory alone, shared by every
// build: reading a string, going through an array, setting a value.
#include "platform/foundation/UserDefaults.h"

#include <utility>

namespace foundation {

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    if (const auto s = stringViewForKey(key)) return std::string(*s);
    return std::nullopt;
}

std::optional<std::string_view> UserDefaults::stringViewForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const std::string* s = std::get_if<std::string>(&it->second)) return std::string_view(*s);
    return std::nullopt;
}

bool UserDefaults::forEachInArray(std::string_view key,
                                  const std::function<void(std::string_view item)>& each) const {
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    if (std::holds_alternative<Stored>(it->second)) return readItems(key, each);
    const Array* a = std::get_if<Array>(&it->second);
    if (a == nullptr) return false;
    for (const std::string& item : *a) each(item);
    return true;
}

void UserDefaults::setObject_forKey(std::string value, std::string_view key) {
    values_.insert_or_assign(std::string(key), Value(std::move(value)));
    changed_.emplace(key);
}

void UserDefaults::setObject_forKey(Array value, std::string_view key) {
    values_.insert_or_assign(std::string(key), Value(std::move(value)));
    changed_.emplace(key);
}

}  // namespace foundation
