// Fills a kelvaro-server SQLite database with COUNT canvases of one stroke each, as many painters,
// for the search benchmark: the schema made by the server's own storage, the rows written in one
// transaction of plain inserts, which is far quicker than COUNT changes one by one. Ids are
// "<nickname>@<17 digits>", nicknames 6 random small letters (so each id is its own search key);
// every 10,000th canvas and painter is a "kiwi". Later canvases were changed later. Prints the id
// of the last kiwi canvas.
//   kelvaro-bench-fill-canvases PATH COUNT
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "Classes/KVStroke.h"
#include "server/storage/SqliteStorage.h"

namespace {

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "kelvaro-bench-fill-canvases: %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

struct Insert {
    sqlite3* db;
    sqlite3_stmt* s = nullptr;
    Insert(sqlite3* db, const char* sql) : db(db) {
        check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr), sql);
    }
    ~Insert() { sqlite3_finalize(s); }
    Insert& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    Insert& bind(int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    void run() {
        check(db, sqlite3_step(s), "insert");
        sqlite3_reset(s);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kelvaro-bench-fill-canvases PATH COUNT\n");
        return 2;
    }
    const std::string path = argv[1];
    const long count = std::atol(argv[2]);
    try {
        kvserver::makeSqliteStorage(path);  // the schema, as the server makes it
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaro-bench-fill-canvases: %s\n", e.what());
        return 1;
    }
    sqlite3* db = nullptr;
    check(db, sqlite3_open(path.c_str(), &db), "open");
    check(db, sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr),
          "begin");
    std::mt19937_64 random(20100315);
    const auto nickname = [&](long i) {
        if (i % 10000 == 0) return std::string("kiwi");
        std::string n(6, 'a');
        for (char& c : n) c = char('a' + random() % 26);
        return n;
    };
    const std::int64_t start = 1262304000000;  // 2010-01-01, one millisecond per canvas after
    std::string lastKiwi;
    {
        Insert canvas(db,
                      "INSERT INTO canvases(id, name, name_key, last_seq, last_time, active_at) "
                      "VALUES(?1, ?2, ?2, 1, ?3, ?3)");
        Insert stroke(db,
                      "INSERT INTO strokes(canvas, user_name, client_time, server_time, seq, "
                      "body, secured) VALUES(?1, ?2, ?3, ?3, 1, ?4, 0)");
        Insert painter(db, "INSERT INTO painters(user_name, canvas, user_key) VALUES(?1, ?2, ?1)");
        for (long i = 0; i < count; ++i) {
            const std::int64_t id = i + 1, at = start + i;
            const std::string digits = std::to_string(20100101000000000 + i);
            const std::string name = nickname(i) + "@" + digits;
            const std::string user = nickname(i) + "@" + digits;
            KVStroke s;
            s.user_name = user;
            s.client_time = at;
            s.server_time = at;
            s.points_x = {10, 20, 30};
            s.points_y = {40, 50, 60};
            canvas.bind(1, id).bind(2, name).bind(3, at).run();
            stroke.bind(1, id).bind(2, user).bind(3, at).bind(4, s.toString()).run();
            painter.bind(1, user).bind(2, id).run();
            if (name.rfind("kiwi@", 0) == 0) lastKiwi = name;
        }
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
    std::printf("%s\n", lastKiwi.c_str());
    return 0;
}
