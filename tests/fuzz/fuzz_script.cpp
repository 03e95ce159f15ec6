// The script reader on any bytes: no crash; a script it takes holds only commands it knows, on
// increasing lines, whose numbers read back; one it refuses names the line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/Script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = app::Script::parse(text);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        if (problem->rfind("script:", 0) != 0) std::abort();
        return 0;
    }
    int line = 0;
    for (const app::ScriptCommand& c : std::get<app::Script>(parsed).commands()) {
        if (c.line <= line || c.word.empty()) std::abort();
        line = c.line;
        const bool touch = c.word == "press" || c.word == "drag" || c.word == "release";
        if (touch && (!app::scriptNumber(c.args.at(0)) || !app::scriptNumber(c.args.at(1))))
            std::abort();
        if (c.word == "open" && !app::scriptInteger(c.args.at(0), 0, 1 << 30)) std::abort();
    }
    return 0;
}
