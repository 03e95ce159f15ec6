// Writes a profile whose saved state holds a canvas of COUNT realistic strokes (5 to 40
// points, widths 1 to 25, three layers) and its picture at SCALE pixels a point (default 1), as
// the app leaves it at an orderly end; prints the bytes of the history's text. A helper of
// bench/display_launch.sh and bench/backing.sh.
//   kelvaro-bench-profile DIR COUNT [SCALE]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "Classes/KVCanvas.h"
#include "platform/foundation/UserDefaults.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: kelvaro-bench-profile DIR COUNT [SCALE]\n");
        return 2;
    }
    const long count = std::atol(argv[2]);
    std::mt19937 rng(2026);
    const auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    KVCanvas canvas;
    if (argc == 4) canvas.setBackingScale(std::atoi(argv[3]));
    canvas.user_nickname = "launch";
    canvas.user_id = "launch@20261223120000000";
    canvas.canvas_id = "launch@20261223120000000";
    for (long i = 0; i < count; ++i) {
        KVStroke s;
        s.user_name = "painter" + std::to_string(pick(12)) + "@20261223120000000";
        s.server_time = 1'700'000'000'000 + std::int64_t(i) * 37;
        s.client_time = s.server_time - pick(500);
        s.layer = pick(3);
        s.pen_properties.width = 1 + pick(25);
        s.pen_properties.density = 64 + pick(192);
        s.pen_properties.color = std::int32_t(0xFF000000u | (rng() & 0xFFFFFFu));
        std::int32_t x = pick(320), y = pick(480);
        for (int p = 5 + pick(36); p > 0; --p) {
            s.points_x.push_back(x);
            s.points_y.push_back(y);
            x += pick(17) - 8, y += pick(17) - 8;
        }
        canvas.strokes_history[StrokeKey(s.server_time, s.client_time)] = std::move(s);
    }
    canvas.redrawStrokes(canvas.layerBitmaps());
    std::size_t text = 0;
    for (const auto& [key, s] : canvas.strokes_history) text += s.toString().size() + 1;
    std::printf("%zu\n", text);
    foundation::UserDefaults store(std::filesystem::path(argv[1]) / "defaults.sqlite3");
    canvas.saveDefaults(store);
    return store.synchronize() ? 0 : 1;
}
