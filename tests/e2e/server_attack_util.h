// What the server's end-to-end tests use to act as greedy or hostile clients besides the raw
// connection of raw_connection.h: large strokes, a canvas filled in the database, and the
// server's resident memory.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

#include "server/storage/SqliteStorage.h"
#include "tests/e2e/raw_connection.h"
#include "tests/e2e/server_e2e_util.h"

namespace kvtest {

// The server's resident memory in KiB, from /proc.
inline long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A stroke of `points` points, so that a canvas of a few thousand strokes is megabytes.
inline KVStroke bigStroke(const std::string& user, std::int64_t client_time, int points) {
    KVStroke s = makeStroke(user, client_time);
    s.points_x.clear();
    s.points_y.clear();
    for (int i = 0; i < points; ++i) {
        s.points_x.push_back(100 + i % 97);
        s.points_y.push_back(200 + i % 89);
    }
    return s;
}

// Stores `strokes` strokes of `points` points each by `painter` on `canvas` of the SQLite file
// `db`, through the storage itself (before the server starts): quicker than as many requests.
inline void fillCanvas(const std::string& db, const std::string& canvas, const std::string& painter,
                       int strokes, int points) {
    auto storage = kvserver::makeSqliteStorage(db);
    auto connection = storage->connect();
    std::vector<kvserver::Change> batch;
    for (int i = 0; i < strokes; ++i) {
        kvserver::Change c;
        c.kind = kvserver::Change::Kind::Append;
        c.canvas = canvas;
        c.stroke = bigStroke(painter, 1000 + i, points);
        c.command = appendCommand(canvas, c.stroke);
        batch.push_back(std::move(c));
        if (batch.size() == 256 || i + 1 == strokes) {
            connection->apply(batch, 5000 + i);
            batch.clear();
        }
    }
}

}  // namespace kvtest
