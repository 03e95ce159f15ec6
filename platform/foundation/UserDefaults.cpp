/*
 * Keeps a key-value store in memory and mirrors it to one SQLite file. Construction opens the file
 * and loads small strings outright, while arrays and large strings become markers that stand for
 * data still on disk. Readers resolve a marker through readItems or readString when its key is
 * asked for. Setters only touch the map and record the key in changed_; synchronize then rewrites
 * those keys in one transaction and turns large strings back into markers. The map, changed_ and
 * db_ are the shared state, and a null db_ means that only memory is in use.
 */
#include "platform/foundation/UserDefaults.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"

namespace foundation {

namespace {

// How a key's value is stored: a string in its row, an array as rows of array_items.
constexpr int KindString = 0;
// Both numbers are written into the file, so changing either would make existing rows load as the
// wrong kind or be skipped.
constexpr int KindArray = 1;

// Strings longer than this stay in the file: a saved picture (megabytes) would otherwise sit in
// memory for the whole run beside the layers it was copied into.
constexpr sqlite3_int64 LargeString = 64 * 1024;

// Run at each open, hence IF NOT EXISTS. The entries table must keep its implicit rowid, because
// readString opens a value by it.
const char* const Schema =
    "CREATE TABLE IF NOT EXISTS entries("
    " key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value BLOB);"
    "CREATE TABLE IF NOT EXISTS array_items("
    " key TEXT NOT NULL, position INTEGER NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(key, position));";

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The pointer is fetched before the size, the order SQLite advises, so that both describe the same
// representation. SQLite gives a null pointer for NULL and for an empty blob alike; both come back
// as an empty string.
std::string columnBytes(sqlite3_stmt* s, int column) {
    const void* data = sqlite3_column_blob(s, column);
    const int size = sqlite3_column_bytes(s, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), std::size_t(size));
}

// Bound without a copy: every caller's text outlives the statement's run, and a copy of a saved
// picture would be megabytes more at the peak.
void bindText(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), int(text.size()), SQLITE_STATIC);
}

// An empty array item bound as NULL would break the NOT NULL rule of array_items.value and fail
// the whole write. The bytes must stay alive until the statement has run.
void bindBytes(sqlite3_stmt* s, int index, std::string_view bytes) {
    // A non-null pointer keeps an empty value an empty blob rather than NULL.
    static const char none = 0;
    sqlite3_bind_blob(s, index, bytes.empty() ? &none : bytes.data(), int(bytes.size()),
                      SQLITE_STATIC);
}

}  // namespace

// Owns the connection. Statements have to be finalized before it closes, which holds because each
// one is a local of the method that prepared it.
struct UserDefaults::Database {
    sqlite3* handle = nullptr;
    ~Database() { sqlite3_close(handle); }

    std::string error() const { return handle ? sqlite3_errmsg(handle) : "out of memory"; }

    // Gives a null Statement when the SQL cannot be prepared; callers test for that before
    // binding.
    Statement prepare(const char* sql) const {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
        return Statement(s);
    }

    bool exec(const char* sql) const {
        return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

UserDefaults& UserDefaults::standardUserDefaults() {
    // Built once, on the first call, so a profile directory set after that has no effect.
    static UserDefaults store(settings().profile_directory.empty()
                                  ? std::filesystem::path()
                                  : settings().profile_directory / "defaults.sqlite3");
    return store;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) {
        debugLog(
            "defaults: no profile directory (give --profile, KELVARO_PROFILE or HOME); "
            "nothing is kept");
        return;
    }
    if (!open()) return;
    // A load that fails partway may have filled some keys. They are dropped so that readers see an
    // empty store rather than half of one, and the message is logged first because it comes from
    // db_.
    if (!load()) {
        debugLog("defaults: cannot read %s: %s", file_.c_str(), db_->error().c_str());
        db_.reset();
        values_.clear();
    }
}

UserDefaults::~UserDefaults() = default;

bool UserDefaults::open() {
    std::error_code ignored;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ignored);
    auto db = std::make_unique<Database>();
    const int opened = sqlite3_open_v2(file_.c_str(), &db->handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // On failure the local db closes the handle as it goes out of scope, and db_ stays null.
    if (opened != SQLITE_OK || !db->exec(Schema)) {
        debugLog("defaults: cannot open %s: %s", file_.c_str(), db->error().c_str());
        return false;
    }
    // Another process on the same profile holds the file only for the length of a write.
    sqlite3_busy_timeout(db->handle, 2000);
    db_ = std::move(db);
    return true;
}

// Fills values_ from the entries table alone. A string of 65536 bytes is loaded, while one of
// 65537 yields a NULL fourth column and becomes a StoredString holding just its size. Rows of an
// unknown kind are skipped.
bool UserDefaults::load() {
    // length() of a blob reads only its header, so a large value is not read here at all.
    Statement entries = db_->prepare(
        "SELECT key, kind, length(value), CASE WHEN length(value) <= ? THEN value END "
        "FROM entries");
    if (!entries) return false;
    sqlite3_bind_int64(entries.get(), 1, LargeString);
    int step;
    while ((step = sqlite3_step(entries.get())) == SQLITE_ROW) {
        std::string key = columnBytes(entries.get(), 0);
        const int kind = sqlite3_column_int(entries.get(), 1);
        const sqlite3_int64 size = sqlite3_column_int64(entries.get(), 2);
        if (kind == KindString && size > LargeString) {
            values_[std::move(key)] = StoredString{std::size_t(size)};
        } else if (kind == KindString) {
            values_[std::move(key)] = columnBytes(entries.get(), 3);
        } else if (kind == KindArray) {
            values_[std::move(key)] = Stored{};
        }
    }
    // The loop also ends on an error, so only SQLITE_DONE proves that every row was seen.
    return step == SQLITE_DONE;
}

// Calls back once per row, in position order, with a view that lasts until the next step. An array
// without rows succeeds with no call. If a read fails midway, the earlier items have already been
// delivered.
bool UserDefaults::readItems(std::string_view key,
                             const std::function<void(std::string_view)>& each) const {
    Statement items =
        db_ ? db_->prepare("SELECT value FROM array_items WHERE key = ? ORDER BY position")
            : nullptr;
    // Starts as an error so that a missing database or a failed prepare takes the failure path
    // below.
    int step = SQLITE_ERROR;
    if (items) {
        bindText(items.get(), 1, key);
        while ((step = sqlite3_step(items.get())) == SQLITE_ROW) {
            const void* data = sqlite3_column_blob(items.get(), 0);
            const int size = sqlite3_column_bytes(items.get(), 0);
            each(data == nullptr || size <= 0
                     ? std::string_view()
                     : std::string_view(static_cast<const char*>(data), std::size_t(size)));
        }
    }
    if (step == SQLITE_DONE) return true;
    debugLog("defaults: cannot read %.*s from %s: %s", int(key.size()), key.data(), file_.c_str(),
             db_ ? db_->error().c_str() : "not open");
    return false;
}

// Looks up the row, then reads just the requested range through SQLite's incremental blob
// interface: offset 1000 and size 500 copy bytes 1000 to 1499. A range beyond the end of the value
// fails.
bool UserDefaults::readString(std::string_view key, std::size_t offset, char* into,
                              std::size_t size) const {
    Statement row = db_ ? db_->prepare("SELECT rowid FROM entries WHERE key = ?") : nullptr;
    sqlite3_blob* blob = nullptr;
    bool read = false;
    if (row) {
        bindText(row.get(), 1, key);
        if (sqlite3_step(row.get()) == SQLITE_ROW &&
            sqlite3_blob_open(db_->handle, "main", "entries", "value",
                              sqlite3_column_int64(row.get(), 0), 0, &blob) == SQLITE_OK)
            read = sqlite3_blob_read(blob, into, int(size), int(offset)) == SQLITE_OK;
        // Closing a null blob does nothing, so this also covers a key that was not found.
        sqlite3_blob_close(blob);
    }
    if (read) return true;
    debugLog("defaults: cannot read %.*s from %s: %s", int(key.size()), key.data(), file_.c_str(),
             db_ ? db_->error().c_str() : "not open");
    return false;
}

std::optional<UserDefaults::Array> UserDefaults::arrayForKey(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (std::holds_alternative<Stored>(it->second)) {
        Array array;
        // On failure the partial array is discarded and the Stored marker stays, so a later call
        // tries the file again.
        if (!readItems(key, [&](std::string_view item) { array.emplace_back(item); }))
            return std::nullopt;
        it->second = std::move(array);
    }
    if (const Array* a = std::get_if<Array>(&it->second)) return *a;
    return std::nullopt;
}

bool UserDefaults::synchronize() {
    if (changed_.empty()) return true;
    // A store with a path but no connection tries to open again here, without loading. With no
    // path, the changes stay pending in memory.
    if (!db_ && (file_.empty() || !open())) return false;
    if (!write()) {
        debugLog("defaults: cannot write %s: %s", file_.c_str(), db_->error().c_str());
        // Without this the connection could stay inside the failed transaction and the next BEGIN
        // would be refused. The error is logged first, since this call would replace it.
        db_->exec("ROLLBACK");
        return false;
    }
    // Done only after the commit, when the file surely holds the bytes. The lookup finds each key
    // because the setters put it in the map before recording it.
    for (const std::string& key : changed_) {
        auto it = values_.find(key);
        const std::string* s = std::get_if<std::string>(&it->second);
        if (s != nullptr && sqlite3_int64(s->size()) > LargeString)
            it->second = StoredString{s->size()};
    }
    changed_.clear();
    return true;
}

bool UserDefaults::write() {
    // IMMEDIATE takes the write lock at the start, so contention with another writer shows up
    // before any row is touched.
    if (!db_->exec("BEGIN IMMEDIATE")) return false;
    Statement removeEntry = db_->prepare("DELETE FROM entries WHERE key = ?");
    Statement removeItems = db_->prepare("DELETE FROM array_items WHERE key = ?");
    Statement addEntry = db_->prepare("INSERT INTO entries(key, kind, value) VALUES(?, ?, ?)");
    Statement addItem =
        db_->prepare("INSERT INTO array_items(key, position, value) VALUES(?, ?, ?)");
    if (!removeEntry || !removeItems || !addEntry || !addItem) return false;
    // Resetting allows the statement to run again for the next key, and clearing drops the
    // pointers bound without a copy.
    const auto run = [](sqlite3_stmt* s) {
        const bool done = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return done;
    };
    for (const std::string& key : changed_) {
        // Both tables are cleared whatever the new kind is. Otherwise an array shrinking from five
        // items to three would keep positions 3 and 4, and a string replacing an array would leave
        // its items behind.
        bindText(removeEntry.get(), 1, key);
        bindText(removeItems.get(), 1, key);
        if (!run(removeEntry.get()) || !run(removeItems.get())) return false;
        auto it = values_.find(key);
        bindText(addEntry.get(), 1, key);
        if (const std::string* s = std::get_if<std::string>(&it->second)) {
            sqlite3_bind_int(addEntry.get(), 2, KindString);
            bindBytes(addEntry.get(), 3, *s);
            if (!run(addEntry.get())) return false;
            continue;
        }
        sqlite3_bind_int(addEntry.get(), 2, KindArray);
        sqlite3_bind_null(addEntry.get(), 3);
        if (!run(addEntry.get())) return false;
        // A changed key holds a string or an Array, never a marker, since setters store only those
        // two and markers return only after a commit; std::get would throw otherwise.
        const Array& array = std::get<Array>(it->second);
        for (std::size_t i = 0; i < array.size(); ++i) {
            bindText(addItem.get(), 1, key);
            sqlite3_bind_int64(addItem.get(), 2, sqlite3_int64(i));
            bindBytes(addItem.get(), 3, array[i]);
            if (!run(addItem.get())) return false;
        }
    }
    return db_->exec("COMMIT");
}

}  // namespace foundation
