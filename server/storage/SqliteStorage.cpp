#include "server/storage/SqliteStorage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "server/crypto/Digest.h"
#include "server/storage/ChangeRules_p.h"
#include "server/storage/Schema_p.h"
#include "server/storage/SearchKey_p.h"

namespace kvserver {

namespace {

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// A failure for want of disk space: the database may be whole and readable, and writes go on
// once space is free.
class NoSpace : public StorageError {
  public:
    using StorageError::StorageError;
};

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    const std::string message =
        "SQLite: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // The shared-memory index reports a full disk as an I/O error, with the errno beside it.
    const int primary = db ? sqlite3_extended_errcode(db) & 0xff : SQLITE_NOMEM;
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC))
        throw NoSpace(message);
    throw StorageError(message);
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// A prepared statement, kept for the connection's life. Each use binds, steps, and resets on
// scope exit (Use), so no statement holds a read transaction open between uses.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            fail(db, std::string("prepare ") + sql);
        stmt_.reset(s);
    }

    class Use {
      public:
        explicit Use(Statement& s) : s_(s) {}
        ~Use() {
            sqlite3_reset(s_.stmt_.get());
            sqlite3_clear_bindings(s_.stmt_.get());
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        Use& bind(int index, std::int64_t value) {
            check(sqlite3_bind_int64(s_.stmt_.get(), index, value));
            return *this;
        }
        Use& bind(int index, std::string_view text) {
            check(sqlite3_bind_text64(s_.stmt_.get(), index, text.data(), text.size(),
                                      SQLITE_STATIC, SQLITE_UTF8));
            return *this;
        }
        // True while a row is there.
        bool step() {
            const int rc = sqlite3_step(s_.stmt_.get());
            if (rc == SQLITE_ROW) return true;
            if (rc != SQLITE_DONE) fail(s_.db_, "step");
            return false;
        }
        std::int64_t integer(int column) const {
            return sqlite3_column_int64(s_.stmt_.get(), column);
        }
        std::string text(int column) const {
            const auto* p =
                reinterpret_cast<const char*>(sqlite3_column_text(s_.stmt_.get(), column));
            return std::string(p ? p : "",
                               std::size_t(sqlite3_column_bytes(s_.stmt_.get(), column)));
        }
        std::size_t bytes(int column) const {
            return std::size_t(sqlite3_column_bytes(s_.stmt_.get(), column));
        }
        int changes() const { return sqlite3_changes(s_.db_); }

      private:
        void check(int rc) {
            if (rc != SQLITE_OK) fail(s_.db_, "bind");
        }
        Statement& s_;
    };

  private:
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, StatementFinalize> stmt_;
};

// The bytes of the database file each connection maps: address space, not memory.
constexpr long long kMappedBytes = 1LL << 30;

Db open(const std::string& path, int busy_timeout_ms) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) fail(db.get(), "open " + path);
    // SQLite opens a file it may not write read-only, and such a connection would stay so after
    // the file is writable again: refuse it, so that the next attempt opens the file anew.
    if (sqlite3_db_readonly(db.get(), "main") == 1)
        throw StorageError("SQLite: open " + path + ": the database file is read-only");
    sqlite3_extended_result_codes(db.get(), 1);
    // Another process may be writing; wait for it rather than fail, within the time limit.
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    exec(db.get(), "PRAGMA journal_mode=WAL");
    exec(db.get(), "PRAGMA synchronous=FULL");
    // A log that was restarted is cut back to its budget at the next commit, so that one burst
    // does not keep the disk space it grew into.
    exec(db.get(), ("PRAGMA journal_size_limit=" + std::to_string(kSqliteLogBudget)).c_str());
    // Pages are read in place from a map of the file rather than copied by a call each.
    exec(db.get(), ("PRAGMA mmap_size=" + std::to_string(kMappedBytes)).c_str());
    return db;
}

// What the connections of one database share about its writes. A write that failed may leave
// the log grown by frames never committed (on a full disk, by all the space there was):
// `truncate_due` is set then, and cleared by the truncating checkpoint that gives the space
// back once the writer is idle. `write_failed` holds from a failed write to the next one that
// succeeds, probes included.
struct WriteState {
    std::atomic<bool> truncate_due{false};
    std::atomic<bool> write_failed{false};
};

// Copies the whole log into the database and cuts the log to nothing; false when it could not
// (a reader did not move on within the busy time-out, or the database cannot grow). Waits for
// the writer, and holds up the next one while it runs.
bool truncateLog(sqlite3* db, WriteState& log) {
    if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
        SQLITE_OK)
        return true;
    log.truncate_due = true;
    return false;
}

// Version 1 kept the text of each user's last command where later versions keep its digest:
// converted, so that a resend of a command made before the upgrade is still known for one.
void digestLastCommands(sqlite3* db) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        Statement all(db, "SELECT rowid, last_command FROM deliveries");
        Statement::Use q(all);
        while (q.step()) rows.emplace_back(q.integer(0), kvcrypto::sha256Hex(q.text(1)));
    }
    Statement set(db, "UPDATE deliveries SET last_command=?2 WHERE rowid=?1");
    for (const auto& [rowid, digest] : rows)
        Statement::Use(set).bind(1, rowid).bind(2, digest).step();
}

// The search key of a text, for the migration that gives the rows stored before it their keys.
void searchKeyFunction(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    const std::string key =
        searchKey(std::string_view(text ? text : "", std::size_t(sqlite3_value_bytes(args[0]))));
    sqlite3_result_text64(context, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void createOrCheckSchema(sqlite3* db) {
    if (sqlite3_create_function_v2(db, kSqliteSearchKeyFunction, 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, searchKeyFunction,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, "create the search key function");
    exec(db, "BEGIN IMMEDIATE");
    try {
        bool known = false;
        {
            // Reset before the migration runs: a schema change waits for no open statement.
            Statement exists(
                db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='kelvaro_schema'");
            known = Statement::Use(exists).step();
        }
        if (!known) {
            exec(db, schemaSql(kSqliteDialect).c_str());
        } else {
            std::string found;
            {
                Statement version(db, "SELECT version FROM kelvaro_schema");
                Statement::Use v(version);
                if (v.step()) found = std::to_string(v.integer(0));
            }
            if (found != std::to_string(kSchemaVersion)) {
                const std::string migration = migrationSql(found, kSqliteDialect);
                if (migration.empty()) throw unknownSchemaVersion(found);
                exec(db, migration.c_str());
                if (found == "1") digestLastCommands(db);
            }
        }
        exec(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The write-ahead log of a database, for syncing it apart from the commits that write it. Its
// own descriptor, so that nothing of SQLite's is touched from another thread; a log made anew
// (another inode at the path) is opened again, and the folder is synced with each new one so
// that the log itself survives a crash.
class WalFile {
  public:
    explicit WalFile(std::string path) : path_(std::move(path)) { reopen(); }
    ~WalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    WalFile(const WalFile&) = delete;
    WalFile& operator=(const WalFile&) = delete;

    void sync() {
        const std::lock_guard hold(mutex_);
        struct stat atPath {};
        struct stat opened {};
        if (::stat(path_.c_str(), &atPath) != 0 || ::fstat(fd_, &opened) != 0 ||
            atPath.st_ino != opened.st_ino || atPath.st_dev != opened.st_dev)
            reopen();
        if (::fdatasync(fd_) != 0) fail("sync");
    }

  private:
    [[noreturn]] void fail(const char* what) const {
        throw StorageError(std::string("SQLite: ") + what + " " + path_ + ": " +
                           std::strerror(errno));
    }
    void reopen() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("open");
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        const std::size_t slash = path_.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path_.substr(0, slash);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) fail("open the folder of");
        const int rc = ::fsync(dir);
        ::close(dir);
        if (rc != 0) fail("sync the folder of");
    }

    std::string path_;
    std::mutex mutex_;
    int fd_ = -1;
};

// Copies the write-ahead log into the database every 100 ms on a thread and connection of its
// own, passively: it never holds up the writer, and skips what a reader still needs. The log is
// truncated when it has passed its budget (readers kept it from starting over) or a write failed
// since the last truncation. That checkpoint holds up the writer while it waits for the readers,
// at most kTruncateWaitMs, and one that could not finish is not tried again for a second.
class Checkpointer {
  public:
    Checkpointer(const std::string& path, std::shared_ptr<WriteState> log)
        : db_(open(path, kTruncateWaitMs)),
          wal_(path + "-wal"),
          log_(std::move(log)),
          thread_([this] { run(); }) {}
    ~Checkpointer() {
        {
            const std::lock_guard hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

  private:
    static constexpr int kTruncateWaitMs = 100;

    void run() {
        using Steady = std::chrono::steady_clock;
        Steady::time_point nextTruncate{};
        std::unique_lock hold(mutex_);
        while (!wake_.wait_for(hold, std::chrono::milliseconds(100), [&] { return stopping_; })) {
            hold.unlock();
            sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
            struct stat logFile {};
            if (Steady::now() >= nextTruncate &&
                (log_->truncate_due.exchange(false) ||
                 (::stat(wal_.c_str(), &logFile) == 0 && logFile.st_size > kSqliteLogBudget)) &&
                !truncateLog(db_.get(), *log_))
                nextTruncate = Steady::now() + std::chrono::seconds(1);
            hold.lock();
        }
    }

    Db db_;
    std::string wal_;
    std::shared_ptr<WriteState> log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

class SqliteConnection final : public LedgerConnection {
  public:
    SqliteConnection(const std::string& path, int busy_timeout_ms, std::shared_ptr<WriteState> log)
        : path_(path),
          log_(std::move(log)),
          db_(open(path, busy_timeout_ms)),
          timeout_(busy_timeout_ms),
          begin_(db_.get(), "BEGIN IMMEDIATE"),
          commit_(db_.get(), "COMMIT"),
          touch_(db_.get(), "UPDATE kelvaro_schema SET version=version"),
          dataVersion_(db_.get(), "PRAGMA data_version"),
          findCanvas_(db_.get(), "SELECT id, last_seq, last_time FROM canvases WHERE name=?1"),
          owner_(db_.get(), "SELECT credential FROM owners WHERE user_name=?1"),
          bindOwner_(db_.get(),
                     "INSERT INTO owners(user_name, credential) VALUES(?1, ?2) "
                     "ON CONFLICT DO NOTHING"),
          painted_(db_.get(), "SELECT 1 FROM painters WHERE user_name=?1 LIMIT 1"),
          keySecured_(db_.get(),
                      "SELECT secured FROM strokes WHERE canvas=?1 AND user_name=?2 AND "
                      "client_time=?3"),
          addCanvas_(db_.get(),
                     "INSERT INTO canvases(name, active_at, name_key) VALUES(?1, ?2, ?3)"),
          updateCanvas_(db_.get(),
                        "UPDATE canvases SET last_seq=?2, last_time=?3, active_at=?4 WHERE id=?1"),
          delivery_(db_.get(),
                    "SELECT delivered, previous, last_command FROM deliveries "
                    "WHERE canvas=?1 AND user_name=?2"),
          setDelivery_(db_.get(),
                       "INSERT INTO deliveries(canvas, user_name, delivered, previous, "
                       "last_command) VALUES(?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT(canvas, user_name) DO UPDATE SET delivered=excluded.delivered, "
                       "previous=excluded.previous, last_command=excluded.last_command"),
          insertStroke_(db_.get(),
                        "INSERT INTO strokes(canvas, user_name, client_time, server_time, seq, "
                        "body, secured) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                        "ON CONFLICT DO NOTHING"),
          addPainter_(db_.get(),
                      "INSERT INTO painters(user_name, canvas, user_key) VALUES(?1, ?2, ?3) "
                      "ON CONFLICT DO NOTHING"),
          liveStroke_(db_.get(),
                      "SELECT seq, body FROM strokes WHERE canvas=?1 AND user_name=?2 AND "
                      "client_time=?3 AND deleted_seq IS NULL"),
          markDeleted_(db_.get(),
                       "UPDATE strokes SET deleted_seq=?4 WHERE canvas=?1 AND user_name=?2 AND "
                       "client_time=?3 AND deleted_seq IS NULL"),
          // The catch-up reads by sequence number: a canvas of many strokes costs only what
          // the user has not seen.
          strokesAfter_(db_.get(),
                        "SELECT body FROM strokes NOT INDEXED "
                        "WHERE canvas=?1 AND seq>?2 AND deleted_seq IS NULL "
                        "ORDER BY seq"),
          deletedAfter_(db_.get(),
                        "SELECT body FROM strokes INDEXED BY strokes_by_deletion "
                        "WHERE canvas=?1 AND deleted_seq>?2 AND user_name<>?3 "
                        "ORDER BY deleted_seq DESC LIMIT 1"),
          // Strokes live at a past state: appended by then, and not deleted, or deleted since.
          strokesAt_(db_.get(),
                     "SELECT seq, body FROM strokes NOT INDEXED "
                     "WHERE canvas=?1 AND seq>?2 AND seq<=?3 AND "
                     "(deleted_seq IS NULL OR deleted_seq>?3) ORDER BY seq LIMIT ?4"),
          lastDeletion_(db_.get(),
                        "SELECT max(deleted_seq) FROM strokes INDEXED BY strokes_by_deletion "
                        "WHERE canvas=?1 AND deleted_seq IS NOT NULL"),
          deletedSince_(db_.get(),
                        "SELECT 1 FROM strokes INDEXED BY strokes_by_deletion "
                        "WHERE canvas=?1 AND deleted_seq>?2 AND deleted_seq<=?3 AND seq<=?2 "
                        "LIMIT 1"),
          allStrokes_(db_.get(),
                      "SELECT body FROM strokes NOT INDEXED "
                      "WHERE canvas=?1 AND deleted_seq IS NULL ORDER BY seq"),
          // Both read an index range (Schema.cpp): a search costs what it finds.
          searchAll_(db_.get(),
                     "SELECT name, last_time, NULL FROM canvases INDEXED BY canvases_by_activity "
                     "WHERE last_seq > 0 ORDER BY active_at DESC, id DESC LIMIT ?1"),
          // The painter is looked up only for a canvas listed for its painters, and only among
          // the ones that matched.
          searchNick_(db_.get(),
                      "SELECT name, last_time, CASE WHEN name_key>=?1 AND name_key<?2 THEN NULL "
                      "ELSE (SELECT user_name FROM painters INDEXED BY painters_by_key "
                      "WHERE user_key>=?1 AND user_key<?2 AND canvas=canvases.id LIMIT 1) END "
                      "FROM canvases WHERE id IN ("
                      "SELECT id FROM canvases INDEXED BY canvases_by_key "
                      "WHERE name_key>=?1 AND name_key<?2 AND last_seq > 0 UNION "
                      "SELECT canvas FROM painters INDEXED BY painters_by_key "
                      "WHERE user_key>=?1 AND user_key<?2) "
                      "AND last_seq > 0 ORDER BY active_at DESC, id DESC LIMIT ?3"),
          readBegin_(db_.get(), "BEGIN"),
          // Each side is stepped in order along its own index and the two are merged as they
          // come, so that a catch-up reads no more than it sends, however long the history.
          appendsAfter_(db_.get(),
                        "SELECT seq, body FROM strokes NOT INDEXED "
                        "WHERE canvas=?1 AND seq>?2 ORDER BY seq"),
          deletesAfter_(db_.get(),
                        "SELECT deleted_seq, body FROM strokes INDEXED BY strokes_by_deletion "
                        "WHERE canvas=?1 AND deleted_seq>?2 ORDER BY deleted_seq") {
        sqlite3_progress_handler(
            db_.get(), 1000,
            [](void* self) -> int {
                const auto* c = static_cast<SqliteConnection*>(self);
                return std::chrono::steady_clock::now() > c->deadline_ ? 1 : 0;
            },
            this);
    }

    std::optional<std::vector<std::string>> strokes(std::string_view canvas) override {
        arm();
        std::int64_t id = 0;
        {
            Statement::Use find(findCanvas_);
            if (!find.bind(1, canvas).step()) return std::nullopt;
            id = find.integer(0);
        }
        return liveStrokes(allStrokes_, id, 0, false, kWhole);
    }

    std::optional<CanvasAt> canvasAt(std::string_view canvas) override {
        arm();
        Statement::Use find(findCanvas_);
        if (!find.bind(1, canvas).step()) return std::nullopt;
        return CanvasAt{find.integer(0), find.integer(1)};
    }

    StrokePage strokesAt(const CanvasAt& at, std::int64_t after, std::size_t max_strokes,
                         std::size_t max_bytes) override {
        arm();
        StrokePage page;
        Statement::Use q(strokesAt_);
        q.bind(1, at.id).bind(2, after).bind(3, at.seq).bind(4, std::int64_t(max_strokes));
        for (std::size_t bytes = 0; bytes < max_bytes && q.step();) {
            page.last = q.integer(0);
            page.strokes.push_back(q.text(1));
            bytes += page.strokes.back().size();
        }
        return page;
    }

    bool deletedSince(const CanvasAt& at, std::int64_t since) override {
        arm();
        Statement::Use q(deletedSince_);
        return q.bind(1, at.id).bind(2, since).bind(3, at.seq).step();
    }

    std::function<void()> syncApart() override {
        // WAL mode with synchronous=NORMAL keeps the database whole through a crash and commits
        // without syncing; the log synced after the commit makes the commit durable. A thread of
        // its own copies the log into the database, so the writer checkpoints only when that
        // falls a whole budget behind.
        arm();
        exec(db_.get(), "PRAGMA synchronous=NORMAL");
        std::int64_t page = 4096;
        {
            Statement pageSize(db_.get(), "PRAGMA page_size");
            Statement::Use q(pageSize);
            if (q.step() && q.integer(0) > 0) page = q.integer(0);
        }
        exec(db_.get(),
             ("PRAGMA wal_autocheckpoint=" + std::to_string(kSqliteLogBudget / page)).c_str());
        exec(db_.get(), "SELECT count(*) FROM kelvaro_schema");  // the log exists from here
        auto wal = std::make_shared<WalFile>(path_ + "-wal");
        auto checkpointer = std::make_shared<Checkpointer>(path_, log_);
        return [wal, checkpointer] { wal->sync(); };
    }

    void probe() override {
        arm();
        // After a failed write, this small one would pass on the few pages that write gave
        // back, or on room left in the log, where the next stroke needs more: it passes only
        // with the log given back and a log's budget free.
        if (log_->write_failed) {
            log_->truncate_due = false;
            if (!truncateLog(db_.get(), *log_)) fail(db_.get(), "truncate the write-ahead log");
            struct statvfs disk {};
            if (::statvfs(path_.c_str(), &disk) == 0 &&
                std::uint64_t(disk.f_bavail) * disk.f_frsize < std::uint64_t(kSqliteLogBudget))
                throw NoSpace("SQLite: " + path_ + ": less than the log's budget free on its disk");
        }
        Statement::Use(begin_).step();
        try {
            Statement::Use(touch_).step();
            Statement::Use(commit_).step();
        } catch (...) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            log_->truncate_due = true;
            log_->write_failed = true;
            throw;
        }
        log_->write_failed = false;
    }

    std::vector<FoundCanvas> searchCanvasRows(std::string_view nickname,
                                              std::size_t limit) override {
        arm();
        std::vector<FoundCanvas> rows;
        const auto count = std::int64_t(limit);
        const auto read = [&rows](Statement::Use& q) {
            while (q.step()) rows.push_back({q.text(0), q.integer(1), q.text(2)});
        };
        if (nickname.empty()) {
            Statement::Use q(searchAll_);
            q.bind(1, count);
            read(q);
            return rows;
        }
        // Bound without a copy: both outlive the statement's use.
        const std::string key = searchKey(nickname), end = prefixEnd(key);
        Statement::Use q(searchNick_);
        q.bind(1, key).bind(2, end).bind(3, count);
        read(q);
        return rows;
    }

    // What `read` gives, read in one read transaction: every statement in it sees one state
    // of the database.
    template <class Read>
    auto inOneRead(Read read) {
        Statement::Use(readBegin_).step();
        try {
            auto out = read();
            Statement::Use(commit_).step();
            return out;
        } catch (...) {
            if (!sqlite3_get_autocommit(db_.get()))
                sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::optional<CanvasSnapshot> snapshot(std::string_view canvas) override {
        arm();
        // The strokes are those of the number read beside them.
        return inOneRead([&] {
            std::optional<CanvasSnapshot> out;
            std::int64_t id = 0;
            {
                Statement::Use find(findCanvas_);
                if (find.bind(1, canvas).step()) {
                    id = find.integer(0);
                    out = CanvasSnapshot{find.integer(1), {}};
                }
            }
            if (out) out->strokes = *liveStrokes(allStrokes_, id, 0, false, kWhole);
            return out;
        });
    }

    std::vector<StoredChange> changesAfter(std::string_view canvas, std::int64_t seq,
                                           std::size_t limit, std::size_t max_bytes) override {
        std::vector<StoredChange> out;
        arm();
        std::int64_t id = 0;
        {
            Statement::Use find(findCanvas_);
            if (!find.bind(1, canvas).step()) return out;
            id = find.integer(0);
        }
        // The appends and the deletes of one state: one of the two reads may end before the
        // other begins, which on its own would let the other see later changes.
        return inOneRead([&] {
            Statement::Use appends(appendsAfter_);
            Statement::Use deletes(deletesAfter_);
            bool append = appends.bind(1, id).bind(2, seq).step();
            bool remove = deletes.bind(1, id).bind(2, seq).step();
            for (std::size_t bytes = 0;
                 bytes < max_bytes && out.size() < limit && (append || remove);) {
                // The lower number goes first: no two changes of a canvas share one.
                const bool next_is_append =
                    append && (!remove || appends.integer(0) < deletes.integer(0));
                Statement::Use& q = next_is_append ? appends : deletes;
                out.push_back(StoredChange{q.integer(0), !next_is_append, q.text(1)});
                bytes += out.back().stored.size();
                (next_is_append ? append : remove) = q.step();
            }
            return std::move(out);
        });
    }

    std::int64_t currentSeq(std::string_view canvas) override {
        arm();
        Statement::Use find(findCanvas_);
        return find.bind(1, canvas).step() ? find.integer(1) : 0;
    }

  protected:
    void begin() override {
        arm();
        Statement::Use(begin_).step();
        // The caches hold what this connection wrote; a commit of any other connection (another
        // process on the same file) may have changed it, and then they start over.
        std::int64_t version = 0;
        {
            Statement::Use q(dataVersion_);
            if (q.step()) version = q.integer(0);
        }
        if (version != dataVersion_seen_ ||
            canvases_.size() + painters_.size() + deliveries_.size() > kCacheLimit ||
            recentBytes_ + cachedBytes_ > kRecentBytesLimit)
            forget();
        dataVersion_seen_ = version;
    }
    void commit() override {
        // A canvas's row is written once per transaction, with its last state.
        for (const auto& [id, active_at] : dirty_) {
            const CanvasState& state = *byId_.at(id);
            Statement::Use(updateCanvas_)
                .bind(1, state.id)
                .bind(2, state.last_seq)
                .bind(3, state.last_time)
                .bind(4, active_at)
                .step();
        }
        dirty_.clear();
        Statement::Use(commit_).step();
        log_->write_failed = false;
    }
    void rollback() noexcept override {
        if (!sqlite3_get_autocommit(db_.get()))
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        log_->truncate_due = true;
        log_->write_failed = true;
        forget();
    }

    std::optional<CanvasState> lockCanvas(std::string_view canvas, std::int64_t now_ms,
                                          bool create) override {
        // BEGIN IMMEDIATE holds the database's write lock: the canvas is locked already.
        const std::string name(canvas);
        if (const auto known = canvases_.find(name); known != canvases_.end()) return known->second;
        CanvasState state;
        bool found = false;
        {
            Statement::Use find(findCanvas_);
            if (find.bind(1, canvas).step()) {
                state = CanvasState{find.integer(0), find.integer(1), find.integer(2)};
                found = true;
            }
        }
        if (!found) {
            if (!create) return std::nullopt;
            Statement::Use add(addCanvas_);
            add.bind(1, canvas).bind(2, now_ms).bind(3, searchKey(canvas)).step();
            state = CanvasState{sqlite3_last_insert_rowid(db_.get()), 0, 0};
        }
        CanvasState& cached = canvases_.emplace(name, state).first->second;
        byId_[state.id] = &cached;
        Recent& recent = recent_[state.id];
        recent.base = state.last_seq;
        if (found) {
            Statement::Use q(lastDeletion_);
            if (q.bind(1, state.id).step()) recent.last_deletion = q.integer(0);
        }
        return state;
    }

    void updateCanvas(const CanvasState& state, std::int64_t active_at) override {
        *byId_.at(state.id) = state;
        dirty_[state.id] = active_at;
    }

    std::optional<Delivery> delivery(std::int64_t canvas, std::string_view user) override {
        const auto known = deliveries_.find(pairKey(canvas, user));
        if (known != deliveries_.end()) return known->second;
        Statement::Use q(delivery_);
        if (!q.bind(1, canvas).bind(2, user).step()) return std::nullopt;
        return Delivery{q.integer(0), q.integer(1), q.text(2)};
    }

    void setDelivery(std::int64_t canvas, std::string_view user,
                     const Delivery& delivery) override {
        auto [it, added] = deliveries_.try_emplace(pairKey(canvas, user));
        if (!added) cachedBytes_ -= it->second.last_command.size();
        it->second = delivery;
        cachedBytes_ += delivery.last_command.size() + (added ? it->first.size() : 0);
        Statement::Use(setDelivery_)
            .bind(1, canvas)
            .bind(2, user)
            .bind(3, delivery.delivered)
            .bind(4, delivery.previous)
            .bind(5, delivery.last_command)
            .step();
    }

    std::optional<std::string> owner(std::string_view user) override {
        Statement::Use q(owner_);
        if (!q.bind(1, user).step()) return std::nullopt;
        return q.text(0);
    }

    bool bindOwner(std::string_view user, std::string_view credential) override {
        Statement::Use q(bindOwner_);
        q.bind(1, user).bind(2, credential).step();
        return q.changes() == 1 || owner(user) == std::string(credential);
    }

    bool painted(std::string_view user) override {
        Statement::Use q(painted_);
        return q.bind(1, user).step();
    }

    std::optional<bool> insertStroke(std::int64_t canvas, const NewStroke& stroke) override {
        {
            Statement::Use q(insertStroke_);
            q.bind(1, canvas)
                .bind(2, stroke.user)
                .bind(3, stroke.client_time)
                .bind(4, stroke.server_time)
                .bind(5, stroke.seq)
                .bind(6, stroke.stored)
                .bind(7, std::int64_t(stroke.secured ? 1 : 0))
                .step();
            if (q.changes() == 0) {
                Statement::Use existing(keySecured_);
                existing.bind(1, canvas).bind(2, stroke.user).bind(3, stroke.client_time).step();
                return existing.integer(0) != 0;
            }
        }
        if (const std::string& painter = pairKey(canvas, stroke.user); !painters_.count(painter)) {
            Statement::Use(addPainter_)
                .bind(1, stroke.user)
                .bind(2, canvas)
                .bind(3, searchKey(stroke.user))
                .step();
            painters_.insert(painter);
        }
        Recent& recent = recent_.at(canvas);
        recent.strokes.push_back(Recent::Stroke{stroke.seq, std::string(stroke.user),
                                                stroke.client_time, false,
                                                std::string(stroke.stored)});
        recent.bytes += stroke.stored.size();
        recentBytes_ += stroke.stored.size();
        while (recent.strokes.size() > kRecentStrokes || recent.bytes > kRecentBytes) {
            const Recent::Stroke& oldest = recent.strokes.front();
            recent.base = oldest.seq;
            recent.bytes -= oldest.stored.size();
            recentBytes_ -= oldest.stored.size();
            recent.strokes.pop_front();
        }
        return std::nullopt;
    }

    std::optional<std::pair<std::int64_t, std::string>> liveStroke(
        std::int64_t canvas, std::string_view user, std::int64_t client_time) override {
        Statement::Use q(liveStroke_);
        if (!q.bind(1, canvas).bind(2, user).bind(3, client_time).step()) return std::nullopt;
        return std::make_pair(q.integer(0), q.text(1));
    }

    bool markDeleted(std::int64_t canvas, std::string_view user, std::int64_t client_time,
                     std::int64_t seq) override {
        Statement::Use q(markDeleted_);
        q.bind(1, canvas).bind(2, user).bind(3, client_time).bind(4, seq).step();
        if (q.changes() != 1) return false;
        recent_.at(canvas).last_deletion = seq;
        // A stroke appended before the recent ones is of no catch-up that they answer.
        for (Recent::Stroke& recent : recent_.at(canvas).strokes) {
            if (recent.client_time == client_time && recent.user == user) recent.deleted = true;
        }
        return true;
    }

    std::optional<std::vector<std::string>> liveStrokesAfter(std::int64_t canvas, std::int64_t seq,
                                                             std::size_t max_bytes) override {
        const auto recent = recent_.find(canvas);
        if (recent == recent_.end() || seq < recent->second.base)
            return liveStrokes(strokesAfter_, canvas, seq, true, max_bytes);
        // The recent strokes are in sequence order: skip to the first one the user lacks.
        const auto& strokes = recent->second.strokes;
        auto it = std::partition_point(strokes.begin(), strokes.end(),
                                       [seq](const Recent::Stroke& s) { return s.seq <= seq; });
        std::vector<std::string> texts;
        std::size_t bytes = 0;
        for (; it != strokes.end(); ++it) {
            if (it->deleted) continue;
            bytes += it->stored.size();
            if (bytes > max_bytes) return std::nullopt;
            texts.push_back(it->stored);
        }
        return texts;
    }

    std::optional<std::string> deletedByOthersAfter(std::int64_t canvas, std::int64_t seq,
                                                    std::string_view user) override {
        if (recent_.at(canvas).last_deletion <= seq) return std::nullopt;
        Statement::Use q(deletedAfter_);
        if (!q.bind(1, canvas).bind(2, seq).bind(3, user).step()) return std::nullopt;
        return q.text(0);
    }

  private:
    void arm() { deadline_ = std::chrono::steady_clock::now() + timeout_; }

    static constexpr std::size_t kWhole = SIZE_MAX;
    // nullopt once the texts pass `max_bytes`.
    static std::optional<std::vector<std::string>> liveStrokes(Statement& statement,
                                                               std::int64_t canvas,
                                                               std::int64_t seq, bool bindSeq,
                                                               std::size_t max_bytes) {
        std::vector<std::string> texts;
        Statement::Use q(statement);
        q.bind(1, canvas);
        if (bindSeq) q.bind(2, seq);
        for (std::size_t bytes = 0; q.step();) {
            bytes += q.bytes(0);
            if (bytes > max_bytes) return std::nullopt;
            texts.push_back(q.text(0));
        }
        return texts;
    }

    void forget() noexcept {
        canvases_.clear();
        byId_.clear();
        dirty_.clear();
        painters_.clear();
        recent_.clear();
        recentBytes_ = 0;
        deliveries_.clear();
        cachedBytes_ = 0;
    }

    // The key of a (canvas, user) pair in painters_ and deliveries_, built in a buffer that is
    // reused (valid until the next call), so that a look-up allocates nothing.
    const std::string& pairKey(std::int64_t canvas, std::string_view user) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, canvas).ptr;
        pairKey_.assign(digits, end);
        pairKey_ += ' ';
        pairKey_ += user;
        return pairKey_;
    }

    // Entries the caches may hold before they start over.
    static constexpr std::size_t kCacheLimit = 100000;
    // The recent strokes kept per canvas, and their bytes per canvas and in all.
    static constexpr std::size_t kRecentStrokes = 256;
    static constexpr std::size_t kRecentBytes = 256 * 1024;
    static constexpr std::size_t kRecentBytesLimit = 64 * 1024 * 1024;

    std::string path_;
    std::shared_ptr<WriteState> log_;
    Db db_;
    // Every call gets `timeout_`: lock waits end by the busy time-out, and a statement that runs
    // on is interrupted by the progress handler once the call's deadline has passed.
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point deadline_{};
    Statement begin_, commit_, touch_, dataVersion_;
    Statement findCanvas_, owner_, bindOwner_, painted_, keySecured_, addCanvas_, updateCanvas_;
    Statement delivery_, setDelivery_;
    Statement insertStroke_, addPainter_, liveStroke_, markDeleted_;
    Statement strokesAfter_, deletedAfter_, strokesAt_, lastDeletion_, deletedSince_, allStrokes_;
    Statement searchAll_, searchNick_;
    Statement readBegin_, appendsAfter_, deletesAfter_;

    // What the writer knows of the rows it wrote, valid while no other connection commits
    // (data_version unchanged) and dropped with any rolled-back transaction: the canvases' states
    // by name, the canvases changed in the open transaction (id to activity time), and the
    // (canvas, user) pairs stored as painters.
    std::int64_t dataVersion_seen_ = -1;
    std::unordered_map<std::string, CanvasState> canvases_;
    std::unordered_map<std::int64_t, CanvasState*> byId_;  // into canvases_
    std::unordered_map<std::int64_t, std::int64_t> dirty_;
    std::unordered_set<std::string> painters_;
    // The deliveries read or written, by the same key as painters_, and their bytes.
    std::unordered_map<std::string, Delivery> deliveries_;
    std::size_t cachedBytes_ = 0;
    std::string pairKey_;

    // The strokes a canvas was given since its state was loaded, newest last, with their
    // deletion marks: every stroke appended after `base` is here, so a catch-up from `base` or
    // later is read from memory. Dropping the oldest moves `base` up to its number.
    struct Recent {
        struct Stroke {
            std::int64_t seq = 0;
            std::string user;
            std::int64_t client_time = 0;
            bool deleted = false;
            std::string stored;
        };
        std::int64_t base = 0;
        std::int64_t last_deletion = 0;  // the number of the canvas's last delete, 0 for none
        std::deque<Stroke> strokes;
        std::size_t bytes = 0;
    };
    std::unordered_map<std::int64_t, Recent> recent_;  // by canvas id, beside canvases_
    std::size_t recentBytes_ = 0;
};

class SqliteStorage final : public Storage {
  public:
    SqliteStorage(std::string path, int busy_timeout_ms)
        : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms) {
        try {
            const Db db = open(path_, busy_timeout_ms_);
            createOrCheckSchema(db.get());
        } catch (const StorageError& e) {
            // A database file that cannot be written just now (its mode, a read-only mount, a
            // full disk): the server starts when its schema is one it knows, answers 503 to
            // writes, and writes once the file can be written again, without a restart.
            const bool noSpace = dynamic_cast<const NoSpace*>(&e) != nullptr;
            if (::access(path_.c_str(), R_OK) != 0 ||
                (!noSpace && ::access(path_.c_str(), W_OK) == 0))
                throw;
            checkSchemaReadOnly();
            std::fprintf(
                stderr, "kelvaro-server: %s cannot be written now (%s); writes fail until it can\n",
                path_.c_str(), noSpace ? "no space left" : "not writable");
        }
    }
    std::unique_ptr<StorageConnection> connect() override {
        return std::make_unique<SqliteConnection>(path_, busy_timeout_ms_, log_);
    }
    std::string setting(std::string_view name, std::string_view candidate) override {
        if (::access(path_.c_str(), W_OK) == 0) {
            try {
                return storeSetting(name, candidate);
            } catch (const NoSpace&) {
                // Read below, as from a file that cannot be written.
            }
        }
        // A file that cannot be written now still gives a setting stored before.
        const Db db = openReadOnly();
        Statement read(db.get(), "SELECT value FROM settings WHERE name=?1");
        Statement::Use q(read);
        if (q.bind(1, name).step()) return q.text(0);
        throw StorageError("SQLite: " + path_ + " cannot be written now, and holds no " +
                           std::string(name) + " yet");
    }
    // SQLite has one writer at a time; its throughput comes from many changes per commit.
    std::size_t writers() const override { return 1; }
    std::size_t maxBatch() const override { return 512; }

  private:
    std::string storeSetting(std::string_view name, std::string_view candidate) {
        const Db db = open(path_, busy_timeout_ms_);
        exec(db.get(), "BEGIN IMMEDIATE");
        try {
            Statement add(
                db.get(),
                "INSERT INTO settings(name, value) VALUES(?1, ?2) ON CONFLICT DO NOTHING");
            Statement::Use(add).bind(1, name).bind(2, candidate).step();
            std::string value;
            {
                Statement read(db.get(), "SELECT value FROM settings WHERE name=?1");
                Statement::Use q(read);
                if (!q.bind(1, name).step()) throw StorageError("SQLite: a setting was not stored");
                value = q.text(0);
            }
            exec(db.get(), "COMMIT");
            return value;
        } catch (...) {
            sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // Reads the file as it stands, creating nothing beside it: a shared-memory file made now
    // would take the database file's read-only mode and keep the server from writing later.
    Db openReadOnly() const {
        std::string uri = "file:";
        for (const char c : path_) {
            if (c == '%' || c == '?' || c == '#') {
                static constexpr char kHex[] = "0123456789abcdef";
                uri += '%';
                uri += kHex[static_cast<unsigned char>(c) >> 4];
                uri += kHex[c & 15];
            } else {
                uri += c;
            }
        }
        uri += "?mode=ro&immutable=1";
        sqlite3* raw = nullptr;
        const int rc =
            sqlite3_open_v2(uri.c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        Db db(raw);
        if (rc != SQLITE_OK) fail(db.get(), "open " + path_);
        return db;
    }

    void checkSchemaReadOnly() const {
        const Db db = openReadOnly();
        std::string found;
        {
            Statement version(db.get(), "SELECT version FROM kelvaro_schema");
            Statement::Use v(version);
            if (v.step()) found = std::to_string(v.integer(0));
        }
        if (found != std::to_string(kSchemaVersion)) throw unknownSchemaVersion(found);
    }

    std::string path_;
    int busy_timeout_ms_;
    std::shared_ptr<WriteState> log_ = std::make_shared<WriteState>();
};

}  // namespace

std::unique_ptr<Storage> makeSqliteStorage(const std::string& path, int busy_timeout_ms) {
    // Memory statistics cost a global lock on every allocation; nothing here reads them. Takes
    // effect only before SQLite's first use in the process, and is harmless after it.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return std::make_unique<SqliteStorage>(path, busy_timeout_ms);
}

namespace {

// `partial`, closed, made durable and renamed onto `to`, so that a crash leaves either the old
// `to` or the whole copy.
void syncAndRename(const std::string& partial, const std::string& to) {
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw StorageError("sync " + partial + ": " + std::strerror(error));
    }
    ::close(fd);
    std::error_code ec;
    std::filesystem::rename(partial, to, ec);
    if (ec) throw StorageError("rename " + partial + " to " + to + ": " + ec.message());
    const std::filesystem::path folder = std::filesystem::absolute(to).parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

long long backupSqlite(const std::string& from, const std::string& to, int pages_per_step) {
    sqlite3* raw = nullptr;
    // Never made where there was none: a mistyped path is an error, not an empty copy.
    int rc =
        sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const Db source(raw);
    if (rc != SQLITE_OK) fail(source.get(), "open " + from);
    sqlite3_busy_timeout(source.get(), 10000);
    // One read transaction across every step, begun by the first read: each step reads the
    // same snapshot, where a step begun anew would see the writer's later commits and start
    // the copy over.
    exec(source.get(), "BEGIN");
    {
        Statement known(source.get(),
                        "SELECT count(*) FROM sqlite_schema WHERE name = 'kelvaro_schema'");
        Statement::Use k(known);
        if (!k.step() || k.integer(0) != 1)
            throw StorageError("SQLite: " + from + " is not a database of kelvaro-server");
    }
    const std::string partial = to + ".partial";
    std::filesystem::remove(partial);
    raw = nullptr;
    rc = sqlite3_open_v2(partial.c_str(), &raw,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Db copy(raw);
    if (rc != SQLITE_OK) fail(copy.get(), "open " + partial);
    // A copy cut short is thrown away whole, so it needs no journal nor syncs of its own; it is
    // synced in pieces as it grows instead, so that the disk never has a gigabyte to write at
    // once in front of the server's next commit.
    exec(copy.get(), "PRAGMA journal_mode=OFF");
    exec(copy.get(), "PRAGMA synchronous=OFF");
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (backup == nullptr) fail(copy.get(), "backup to " + partial);
    const int written = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    constexpr long long kSyncEvery = 32;  // steps
    long long steps = 0;
    do {
        rc = sqlite3_backup_step(backup, pages_per_step);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (written >= 0 && ++steps % kSyncEvery == 0) ::fdatasync(written);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    if (written >= 0) ::close(written);
    const long long pages = sqlite3_backup_pagecount(backup);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        copy.reset();
        std::filesystem::remove(partial);
        throw StorageError(std::string("SQLite: backup of ") + from + ": " + sqlite3_errstr(rc));
    }
    exec(source.get(), "COMMIT");
    copy.reset();
    syncAndRename(partial, to);
    return pages;
}

}  // namespace kvserver
