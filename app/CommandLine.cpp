#include "app/CommandLine.h"

#include <charconv>
#include <string_view>

#include "Classes/Protocol.h"
#include "app/Script.h"

namespace app {

std::variant<LaunchOptions, std::string> parseLaunchOptions(int argc, char** argv) {
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view name = arg, value;
        bool hasValue = false;
        if (const std::size_t eq = arg.find('='); arg.substr(0, 2) == "--" && eq != arg.npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (name != "--scale" && name != "--script" && name != "--screenshot") {
            if (arg.substr(0, 1) == "-")
                return "unknown option '" + std::string(arg) + "' (see --help)";
            if (options.link) return "unexpected argument '" + std::string(arg) + "' (see --help)";
            options.link = protocol::readAppLink(arg);
            if (!options.link) {
                std::string problem(1, '\'');
                problem += arg;
                problem += "' is not a canvas's link (http://HOST:PORT/#<canvas id>; see --help)";
                return problem;
            }
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= argc) return std::string(name) + " needs a value";
            value = argv[++i];
        }
        if (value.empty()) return std::string(name) + " needs a value";
        if (name == "--scale") {
            int n = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (error != std::errc() || end != value.data() + value.size() || n < 1 || n > 8)
                return "--scale takes a whole number from 1 to 8, not '" + std::string(value) + "'";
            options.scale = n;
        } else if (name == "--script") {
            options.script = std::string(value);
        } else {
            options.screenshot = std::string(value);
        }
    }
    return options;
}

std::string usage() {
    std::string text =
        "usage: kelvaro [--server URL] [--profile DIR] [--scale N] [--script FILE]\n"
        "               [--screenshot PNG] [LINK]\n"
        "Paint together on a shared canvas.\n"
        "  LINK              a canvas's link as Copy link gives it,\n"
        "                    http://HOST:PORT/#<canvas id>: opens that canvas on that server\n"
        "  --server URL      the server every stroke goes to, unless a LINK names one\n"
        "                    (else $KELVARO_SERVER_URL, else http://127.0.0.1:8080/)\n"
        "  --profile DIR     where the saved state is kept (else $KELVARO_PROFILE, else\n"
        "                    $XDG_DATA_HOME/kelvaro, else ~/.local/share/kelvaro); one\n"
        "                    window at a time\n"
        "  --scale N         screen pixels per point at first, 1 to 8 (default: the last run's\n"
        "                    size, else about 80% of the screen's height)\n"
        "  --script FILE     run the commands of FILE, one per line, then end; headless\n"
        "                    when there is no display (QT_QPA_PLATFORM=offscreen)\n"
        "  --screenshot PNG  write the window as a PNG file when the app ends\n"
        "  --help            show this text\n"
        "Script commands:\n";
    // One command a line keeps each whole, however long its list of values grows.
    for (const ScriptCommandForm& command : scriptCommandForms())
        text += "  " + scriptCommandUsage(command) + "\n";
    return text;
}

}  // namespace app
