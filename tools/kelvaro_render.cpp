// kelvaro-render: draws stroke lines (a saved history, or a server's get_strokes reply) with
// the app's stroke renderer and writes the picture as a PNG.
//
//   kelvaro-render [INPUT] -o OUT.png [--scale N]
//
// INPUT is a file of stroke lines, standard input when absent or "-". Every non-empty line is
// read by the stroke reader and filed as the app files its saved history, so the picture is
// the one the app would show for that history; at scale N it is drawn at N pixels a point, the
// picture the server gives for ?scale=N.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Classes/KVStroke.h"
#include "Classes/render/PngWriter.h"
#include "Classes/render/StrokePicture.h"

namespace {

const char* const kUsage =
    "usage: kelvaro-render [INPUT] -o OUT.png [--scale N]\n"
    "  INPUT       stroke lines, one a line (a saved history or a get_strokes reply);\n"
    "              standard input when absent or -\n"
    "  -o OUT.png  the picture to write\n"
    "  --scale N   draw at N pixels a point: 320N x 480N pixels (1 to 8, default 1)\n";

// Four bitmaps of 320s x 480s pixels: about 157 MB at this scale, 629 MB at twice it.
constexpr long kMaxScale = 8;

int usageError(const std::string& message) {
    std::fprintf(stderr, "kelvaro-render: %s\n%s", message.c_str(), kUsage);
    return 2;
}

std::vector<std::string> readLines(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input = "-", output;
    int scale = 1;
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-o" || arg == "--scale") {
            if (i + 1 >= argc) return usageError(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "-o") {
                output = value;
            } else {
                char* end = nullptr;
                const long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || n < 1 || n > kMaxScale)
                    return usageError("--scale takes a whole number from 1 to " +
                                      std::to_string(kMaxScale) + ", not '" + value + "'");
                scale = int(n);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option '" + arg + "'");
        } else if (haveInput) {
            return usageError("only one INPUT, not '" + arg + "' as well");
        } else {
            input = arg;
            haveInput = true;
        }
    }
    if (output.empty()) return usageError("no output file (-o OUT.png)");

    std::vector<std::string> lines;
    if (input == "-") {
        lines = readLines(std::cin);
    } else {
        std::ifstream file(input, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "kelvaro-render: cannot read %s\n", input.c_str());
            return 1;
        }
        lines = readLines(file);
        if (file.bad()) {
            std::fprintf(stderr, "kelvaro-render: cannot read %s\n", input.c_str());
            return 1;
        }
    }

    std::unique_ptr<const StrokePicture> picture;
    try {
        picture = std::make_unique<const StrokePicture>(readStrokesHistory(lines), scale);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kelvaro-render: not enough memory for a picture at scale %d\n",
                     scale);
        return 1;
    }
    std::string error;
    if (!png::writeFile(output, picture->display(), picture->renderer().width(),
                        picture->renderer().height(), 1, error)) {
        std::fprintf(stderr, "kelvaro-render: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
