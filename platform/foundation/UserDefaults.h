// The user-defaults store: values that survive the process, kept in one SQLite file
// (defaults.sqlite3 in the profile directory). A value is a byte string or an ordered array of
// byte strings, stored and read back exactly. Reads and writes work on a copy in memory, loaded
// when the store is opened, except that the items of a stored array are read from the file
// when first asked for (a large history costs no memory until then, and none at all when it is
// read item by item), and a large string (a saved picture) stays in the file, is read from it
// on demand and leaves memory again once written through; synchronize() writes the changed
// keys through in one transaction.
// A file that cannot be opened or read gives an empty store and one log line, never a failure
// of the caller. Single-threaded: used on the user-interface thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace foundation {

class UserDefaults {
  public:
    using Array = std::vector<std::string>;

    // The store of the configured profile directory, opened on first use.
    static UserDefaults& standardUserDefaults();

    // Opens (creating it and its directory when missing) the store in that file.
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // Nothing when the key is absent or holds the other kind of value.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<Array> arrayForKey(std::string_view key) const;
    // The string read in place, without a copy; valid until the key is set again, the store is
    // written through or the store goes. A large string kept in the file is read in for it.
    std::optional<std::string_view> stringViewForKey(std::string_view key) const;
    // The length of the string, and a part of it copied into `into`, without reading all of it
    // into memory (a saved picture is megabytes); false when the key holds no string, or one
    // shorter than offset + size, or the file cannot be read.
    std::optional<std::size_t> stringSizeForKey(std::string_view key) const;
    bool copyStringForKey(std::string_view key, std::size_t offset, char* into,
                          std::size_t size) const;
    // Each item of the array in order, read from the file without keeping the array in memory
    // when it is not there yet; false, and no call, where arrayForKey gives nothing. An item
    // is valid for its call only.
    bool forEachInArray(std::string_view key,
                        const std::function<void(std::string_view item)>& each) const;

    void setObject_forKey(std::string value, std::string_view key);
    void setObject_forKey(Array value, std::string_view key);

    // Writes every change since the last write through, all or nothing. Returns whether the
    // file now holds them; on failure one log line says why and the changes stay pending.
    bool synchronize();

    const std::filesystem::path& file() const { return file_; }

  private:
    // An array whose items are in the file only, not read yet.
    struct Stored {};
    // A large string in the file only, of that many bytes.
    struct StoredString {
        std::size_t size = 0;
    };
    using Value = std::variant<std::string, Array, Stored, StoredString>;
    struct Database;

    bool open();
    bool load();
    bool write();
    // The items of a stored array from the file; false, with one log line, if it cannot be read.
    bool readItems(std::string_view key, const std::function<void(std::string_view)>& each) const;
    // A part of a string kept in the file; false, with one log line, if it cannot be read.
    bool readString(std::string_view key, std::size_t offset, char* into, std::size_t size) const;

    std::filesystem::path file_;
    std::unique_ptr<Database> db_;  // null while the file cannot be used
    // Stored arrays are read in when asked for, also by the const readers.
    mutable std::map<std::string, Value, std::less<>> values_;
    std::set<std::string, std::less<>> changed_;  // keys set since the last write
};

}  // namespace foundation
