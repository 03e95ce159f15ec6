// The reference for the server's appends: SQLite alone, no HTTP, on a database of the server's
// own schema, running the statements the server's writer runs for an append (the canvas, the
// owner, the delivery point, the stroke, the painter, the new delivery point, the canvas's
// number), in WAL mode with commits synced apart by a thread of its own, as the server does.
//   threads: 64 threads (THREADS), each appending one stroke per transaction and waiting for
//            its sync, so that one sync makes every commit before it durable;
//   batched: one thread, BATCH appends per transaction, the next batch committed while the
//            last one syncs.
// Counts the appends made durable in SECONDS and prints {"per_second":N}.
//   kelvaro-bench-sqlite-bare PATH (threads|batched) SECONDS [THREADS|BATCH]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Classes/Protocol.h"
#include "server/crypto/Digest.h"
#include "server/storage/SqliteStorage.h"

namespace {

using Steady = std::chrono::steady_clock;

// Ends the process with status 1 on a result other than OK, DONE or ROW, so callers need no error
// path, and the numbers a Writer keeps in memory can't outlive a transaction that failed.
void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "kelvaro-bench-sqlite-bare: %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// One prepared statement, used again and again in a fixed round: bind, step, read the columns,
// done. SQLite refuses new bindings on a statement that was stepped and not reset, so done() has
// to come before the next round.
struct Stmt {
    Stmt(sqlite3* db, const char* sql) : db(db) {
        check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), sql);
    }
    ~Stmt() { sqlite3_finalize(s); }
    // A copy would finalize the same statement a second time.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the string must
    // live, unchanged, until done(). Pass a named string here, not a temporary.
    Stmt& bind(int i, const std::string& v) {
        sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
        return *this;
    }
    // Steps once; true for a row. The statement is reset by done().
    bool step() {
        const int rc = sqlite3_step(s);
        check(db, rc, sqlite3_sql(s));
        return rc == SQLITE_ROW;
    }
    // Holds a value only after step() returned true and before done(), which drops the row.
    std::int64_t integer(int c) const { return sqlite3_column_int64(s, c); }
    void done() {
        sqlite3_reset(s);
        // A reset alone keeps the bindings, and with them pointers to strings that may be gone by
        // the next round.
        sqlite3_clear_bindings(s);
    }
    sqlite3* db;
    sqlite3_stmt* s = nullptr;
};

// The writer's statements on one connection, and the canvases' numbers it keeps, as the
// server's writer keeps them.
struct Writer {
    // Preparing compiles each statement against the schema, so the tables must exist before a
    // Writer is made.
    explicit Writer(sqlite3* db)
        : db(db),
          begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          findCanvas(db, "SELECT id, last_seq, last_time FROM canvases WHERE name=?1"),
          addCanvas(db, "INSERT INTO canvases(name, active_at, name_key) VALUES(?1, ?2, ?1)"),
          owner(db, "SELECT credential FROM owners WHERE user_name=?1"),
          bindOwner(db,
                    "INSERT INTO owners(user_name, credential) VALUES(?1, '') "
                    "ON CONFLICT DO NOTHING"),
          delivery(db,
                   "SELECT delivered, previous, last_command FROM deliveries "
                   "WHERE canvas=?1 AND user_name=?2"),
          setDelivery(db,
                      "INSERT INTO deliveries(canvas, user_name, delivered, previous, "
                      "last_command) VALUES(?1, ?2, ?3, ?4, ?5) "
                      "ON CONFLICT(canvas, user_name) DO UPDATE SET "
                      "delivered=excluded.delivered, previous=excluded.previous, "
                      "last_command=excluded.last_command"),
          insertStroke(db,
                       "INSERT INTO strokes(canvas, user_name, client_time, server_time, seq, "
                       "body, secured) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0) ON CONFLICT DO NOTHING"),
          addPainter(db,
                     "INSERT INTO painters(user_name, canvas, user_key) VALUES(?1, ?2, ?1) "
                     "ON CONFLICT DO NOTHING"),
          updateCanvas(db,
                       "UPDATE canvases SET last_seq=?2, last_time=?3, active_at=?4 WHERE id=?1") {}

    struct Canvas {
        std::int64_t id = 0, seq = 0, time = 0;
    };

    // Reads a canvas's numbers from the database once; afterwards the copy in memory is the one
    // that counts, so nothing else may write these rows during a run. An id of 0 marks an entry
    // that operator[] has just made. The reference stays good while the map grows, since
    // unordered_map doesn't move its elements.
    Canvas& canvas(const std::string& name, std::int64_t now) {
        Canvas& c = canvases[name];
        if (c.id != 0) return c;
        if (findCanvas.bind(1, name).step()) {
            c = Canvas{findCanvas.integer(0), findCanvas.integer(1), findCanvas.integer(2)};
        } else {
            addCanvas.bind(1, name).bind(2, now).step();
            // Has to be read before another insert on this connection replaces it.
            c.id = sqlite3_last_insert_rowid(db);
            addCanvas.done();
        }
        findCanvas.done();
        return c;
    }

    // Runs inside the transaction that run() opens. With a last number of 7 and a painter
    // delivered up to 5, the stroke is stored as 8 and the delivery row becomes delivered 8,
    // previous 5. The canvas's own row isn't touched here: the name goes to dirty, and run()
    // writes the row before the commit.
    void append(const std::string& name, const KVStroke& sent, std::int64_t now) {
        const std::string command = protocol::appendCommand(name, sent);
        const std::string digest = kvcrypto::sha256Hex(command);
        if (!owner.bind(1, sent.user_name).step()) bindOwner.bind(1, sent.user_name).step();
        owner.done();
        bindOwner.done();
        Canvas& c = canvas(name, now);
        std::int64_t delivered = 0;
        if (delivery.bind(1, c.id).bind(2, sent.user_name).step()) delivered = delivery.integer(0);
        delivery.done();
        KVStroke stored = sent;
        // Keeps server times strictly rising within a canvas, even for two appends in the same
        // millisecond or after the clock steps back: with now 1000 and a last time of 1000, the
        // stroke gets 1001.
        stored.server_time = std::max(now, c.time + 1);
        // A named local, because the binding below points into it until done().
        const std::string text = stored.toString();
        insertStroke.bind(1, c.id)
            .bind(2, sent.user_name)
            .bind(3, sent.client_time)
            .bind(4, stored.server_time)
            .bind(5, c.seq + 1)
            .bind(6, text)
            .step();
        insertStroke.done();
        c.seq += 1;
        c.time = stored.server_time;
        addPainter.bind(1, sent.user_name).bind(2, c.id).step();
        addPainter.done();
        setDelivery.bind(1, c.id)
            .bind(2, sent.user_name)
            .bind(3, c.seq)
            .bind(4, delivered)
            .bind(5, digest)
            .step();
        setDelivery.done();
        dirty.push_back(name);
    }

    // One transaction for the whole batch. BEGIN IMMEDIATE takes the write lock at once rather
    // than at the first insert. On return the commit is in the log but not yet synced; the caller
    // reports it to the Syncer.
    void run(const std::vector<std::pair<std::string, KVStroke>>& batch, std::int64_t now) {
        begin.step();
        begin.done();
        for (const auto& [name, stroke] : batch) append(name, stroke, now);
        // Runs after all the appends, so each canvas row gets its final numbers. A name is listed
        // once per append, and a repeated one writes the same values again.
        for (const std::string& name : dirty) {
            const Canvas& c = canvases[name];
            updateCanvas.bind(1, c.id).bind(2, c.seq).bind(3, c.time).bind(4, now).step();
            updateCanvas.done();
        }
        dirty.clear();
        commit.step();
        commit.done();
    }

    sqlite3* db;
    Stmt begin, commit, findCanvas, addCanvas, owner, bindOwner, delivery, setDelivery;
    Stmt insertStroke, addPainter, updateCanvas;
    std::unordered_map<std::string, Canvas> canvases;
    std::vector<std::string> dirty;
};

// Syncs the log after commits, each sync covering every commit before it.
class Syncer {
  public:
    // Opens the log without creating it, so it must exist already. A read-only descriptor is
    // enough, as the sync acts on the file and not on what was written through this descriptor.
    // The thread starts last, when the other members are ready for it.
    explicit Syncer(const std::string& wal) : fd_(::open(wal.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            std::perror("kelvaro-bench-sqlite-bare: open the log");
            std::exit(1);
        }
        thread_ = std::thread([this] { run(); });
    }
    // Lets the thread sync whatever is still outstanding, then joins it before the descriptor
    // closes. No thread may still be in waitFor() by then.
    ~Syncer() {
        {
            std::lock_guard hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        ::close(fd_);
    }
    // The number of the commit just made.
    std::uint64_t committed() {
        // Call this only after COMMIT has returned: a sync that begins later then covers that
        // commit. Numbers start at 1.
        std::uint64_t n;
        {
            std::lock_guard hold(mutex_);
            n = ++committed_;
        }
        wake_.notify_all();
        return n;
    }
    void waitFor(std::uint64_t n) {
        std::unique_lock hold(mutex_);
        synced_ready_.wait(hold, [&] { return synced_ >= n; });
    }
    std::uint64_t synced() {
        std::lock_guard hold(mutex_);
        return synced_;
    }

  private:
    void run() {
        std::unique_lock hold(mutex_);
        for (;;) {
            // Unequal counts keep the thread going even when stopping, so it returns only once
            // nothing is left to sync.
            wake_.wait(hold, [&] { return stopping_ || committed_ > synced_; });
            if (committed_ == synced_) return;
            // Taken before the sync, because a commit made during it may not be covered. With 5
            // committed and 3 synced, upTo is 5; if two more arrive meanwhile, synced_ becomes 5,
            // not 7, and the loop syncs again at once.
            const std::uint64_t upTo = committed_;
            hold.unlock();
            ::fdatasync(fd_);
            hold.lock();
            synced_ = upTo;
            // One sync can satisfy many waiters with different numbers, so all are woken to check
            // their own.
            synced_ready_.notify_all();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_, synced_ready_;
    std::uint64_t committed_ = 0, synced_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// NOMUTEX leaves out SQLite's lock on the connection, so threads that share it must take turns
// themselves.
sqlite3* openDb(const std::string& path) {
    sqlite3* db = nullptr;
    check(db,
          sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
          "open");
    // In WAL mode, synchronous=NORMAL makes a commit return without syncing the log, which leaves
    // that to the Syncer.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                               "PRAGMA wal_autocheckpoint=1000", "PRAGMA mmap_size=1073741824"})
        check(db, sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), pragma);
    return db;
}

// The stroke of painter `painter`'s `n`th append, on one of 16 canvases, as the load test's.
std::pair<std::string, KVStroke> strokeOf(int painter, std::int64_t n) {
    // For painter 3 and n 17 this gives client time 5000000017, layer 2, canvas bare@1 and points
    // from (100, 200) to (133, 222).
    KVStroke s;
    s.user_name = "bare" + std::to_string(painter) + "@20260101000000000";
    s.client_time = 5000000000 + n;
    s.layer = int(n % 3);
    s.pen_properties.width = 5;
    for (int p = 0; p < 12; ++p) {
        s.points_x.push_back(100 + 3 * p);
        s.points_y.push_back(200 + 2 * p);
    }
    return {"bare@" + std::to_string(n % 16), s};
}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::string(argv[2]) != "threads" && std::string(argv[2]) != "batched")) {
        std::fprintf(stderr,
                     "usage: kelvaro-bench-sqlite-bare PATH (threads|batched) SECONDS "
                     "[THREADS|BATCH]\n");
        return 2;
    }
    const std::string path = argv[1];
    const bool threaded = std::string(argv[2]) == "threads";
    const auto seconds = std::chrono::seconds(std::atol(argv[3]));
    // Zero, a negative number or text that isn't a number becomes 1.
    const int width = argc > 4 ? std::max(1, std::atoi(argv[4])) : 64;
    kvserver::makeSqliteStorage(path);  // the server's schema
    sqlite3* db = openDb(path);
    // A read in WAL mode makes SQLite open the log, creating it if needed, so that the Syncer
    // finds it.
    check(db, sqlite3_exec(db, "SELECT count(*) FROM kelvaro_schema", nullptr, nullptr, nullptr),
          "read");
    Writer writer(db);
    std::mutex writing;
    std::uint64_t made = 0;
    Steady::time_point began, ended;
    {
        Syncer syncer(path + "-wal");
        std::atomic<bool> stop{false};
        began = Steady::now();
        if (threaded) {
            std::vector<std::thread> painters;
            std::atomic<std::uint64_t> appended{0};
            for (int t = 0; t < width; ++t) {
                painters.emplace_back([&, t] {
                    for (std::int64_t n = 0; !stop; ++n) {
                        const std::vector<std::pair<std::string, KVStroke>> one{strokeOf(t, n)};
                        std::uint64_t number;
                        {
                            // Guards the connection and the Writer, and keeps commit numbers in
                            // commit order. The wait for the sync is outside it, so other painters
                            // can commit meanwhile and share the next sync.
                            std::lock_guard hold(writing);
                            writer.run(one, nowMs());
                            number = syncer.committed();
                        }
                        syncer.waitFor(number);
                        ++appended;
                    }
                });
            }
            std::this_thread::sleep_for(seconds);
            stop = true;
            // Read before the joins, so that appends finishing while the threads wind down don't
            // count beyond the measured time.
            made = appended;
            ended = Steady::now();
            for (std::thread& p : painters) p.join();
        } else {
            std::int64_t n = 0;
            std::vector<std::uint64_t> sizes;  // appends of each commit, by number
            while (Steady::now() - began < seconds) {
                std::vector<std::pair<std::string, KVStroke>> batch;
                // n runs on across batches, so the strokes of a run keep distinct client times.
                for (int i = 0; i < width; ++i, ++n) batch.push_back(strokeOf(int(n % 64), n));
                writer.run(batch, nowMs());
                syncer.committed();
                sizes.push_back(batch.size());
            }
            const std::uint64_t synced = syncer.synced();
            ended = Steady::now();
            // Commit number i + 1 has its size in sizes[i]. With 3 commits synced and batches of
            // 100, made is 300; later commits don't count, as they weren't durable yet.
            for (std::uint64_t i = 0; i < synced; ++i) made += sizes[i];
        }
    }
    // The writer's statements are finalized only when main returns. sqlite3_close_v2 allows that
    // and puts off the real close until then, where sqlite3_close would refuse.
    sqlite3_close_v2(db);
    const double elapsed = std::chrono::duration<double>(ended - began).count();
    // Divides by the measured time, since the last batch or the wake-up can run past SECONDS.
    std::printf("{\"per_second\":%.1f,\"appends\":%llu,\"seconds\":%.3f}\n", double(made) / elapsed,
                static_cast<unsigned long long>(made), elapsed);
    return 0;
}
