// Fills one canvas of a kelvaro-server database with COUNT strokes of POINTS points (16 unless
// given), through the server's own storage, a thousand changes (or a few million points) per
// transaction. For the get_strokes and the hardening benchmarks.
//   kelvaro-bench-fill (--db PATH | --postgres CONNINFO) CANVAS COUNT [POINTS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Classes/Protocol.h"
#include "server/storage/PostgresStorage.h"
#include "server/storage/SqliteStorage.h"

// Builds each stroke from its index alone, gathers the changes in a batch and hands each full
// batch to the storage connection. Bad usage returns 2; an exception from storage is printed and
// returns 1.
int main(int argc, char** argv) {
    if ((argc != 5 && argc != 6) ||
        (std::string(argv[1]) != "--db" && std::string(argv[1]) != "--postgres")) {
        std::fprintf(stderr,
                     "usage: kelvaro-bench-fill (--db PATH | --postgres CONNINFO) CANVAS "
                     "COUNT [POINTS]\n");
        return 2;
    }
    const std::string canvas = argv[3];
    const long count = std::atol(argv[4]);
    // At least one point: 0 or text that is not a number becomes 1. COUNT has no such floor, so 0
    // there writes nothing and still returns 0.
    const long points = argc == 6 ? std::max(1L, std::atol(argv[5])) : 16;
    try {
        auto storage = std::string(argv[1]) == "--db" ? kvserver::makeSqliteStorage(argv[2])
                                                      : kvserver::makePostgresStorage(argv[2], 1);
        // Declared after storage, so it is destroyed before it.
        auto db = storage->connect();
        const std::int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        std::vector<kvserver::Change> batch;
        for (long i = 0; i < count; ++i) {
            KVStroke s;
            // Strokes i and i + 8 share a user; their client_time still differs.
            s.user_name = "filler" + std::to_string(i % 8) + "@1";
            s.client_time = start + i;
            s.layer = int(i % 3);
            for (long p = 0; p < points; ++p) {
                // x stays within 0 to 395 and y within 0 to 635: stroke 305, point 100 lands at 8,
                // 327.
                s.points_x.push_back(int(i % 300 + p % 97));
                s.points_y.push_back(int(i % 460 + 2 * (p % 89)));
            }
            kvserver::Change c;
            c.kind = kvserver::Change::Kind::Append;
            c.canvas = canvas;
            // Must come before the move below, which empties s.
            c.command = protocol::appendCommand(canvas, s);
            c.stroke = std::move(s);
            batch.push_back(std::move(c));
            // The last test flushes a partial batch: 2500 short strokes go as 1000, 1000 and 500.
            // With 10000 points each, the 401st stroke passes the point limit.
            if (batch.size() == 1000 || long(batch.size()) * points > 4000000 || i + 1 == count) {
                // The time passed equals the client_time of the batch's newest stroke.
                db->apply(batch, start + i);
                batch.clear();
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaro-bench-fill: %s\n", e.what());
        return 1;
    }
    return 0;
}
