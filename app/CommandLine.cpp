/*
 * Turns the program's arguments into launch options and holds the help text. Parsing walks the
 * arguments once from left to right and stops at the first bad one, returning its message in place
 * of the options. Each value is checked as soon as it is found, and an option given twice keeps
 * its last value.
 */
#include "app/CommandLine.h"

#include <charconv>
#include <string_view>

namespace app {

std::variant<LaunchOptions, std::string> parseLaunchOptions(int argc, char** argv) {
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view name = arg, value;
        bool hasValue = false;
        // Only the first "=" of an argument beginning with two dashes splits it: --script=a=b
        // gives the value a=b, while -x=1 stays whole and is refused below.
        if (const std::size_t eq = arg.find('='); arg.substr(0, 2) == "--" && eq != arg.npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (name != "--scale" && name != "--script" && name != "--screenshot") {
            if (arg.substr(0, 1) == "-")
                return "unknown option '" + std::string(arg) + "' (see --help)";
            return "unexpected argument '" + std::string(arg) + "' (see --help)";
        }
        if (!hasValue) {
            // The bound is checked before ++i, so nothing is read past the last argument. The next
            // argument becomes the value whatever it looks like, and the loop then skips it.
            if (i + 1 >= argc) return std::string(name) + " needs a value";
            value = argv[++i];
        }
        if (value.empty()) return std::string(name) + " needs a value";
        if (name == "--scale") {
            int n = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars accepts no leading space or plus sign and stops at the first character
            // that is no digit: 4x parses as 4 but leaves end short of the value's end. A number
            // too large for int sets error; 0, -2 and 9 fail the range.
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
    return "usage: kelvaro [--server URL] [--profile DIR] [--scale N] [--script FILE]\n"
           "               [--screenshot PNG]\n"
           "Paint together on a shared canvas.\n"
           "  --server URL      the server every stroke goes to (else $KELVARO_SERVER_URL,\n"
           "                    else http://127.0.0.1:8080/)\n"
           "  --profile DIR     where the saved state is kept (else $KELVARO_PROFILE, else\n"
           "                    $XDG_DATA_HOME/kelvaro, else ~/.local/share/kelvaro)\n"
           "  --scale N         screen pixels per point at first, 1 to 8 (default: the last run's "
           "size,\n"
           "                    else about 80% of the screen's height)\n"
           "  --script FILE     run the commands of FILE, one per line, then end; headless\n"
           "                    when there is no display (QT_QPA_PLATFORM=offscreen)\n"
           "  --screenshot PNG  write the window as a PNG file when the app ends\n"
           "  --help            show this text\n"
           "Script commands: press|drag|release X Y, mode pen|spuit|zoom, zoom V, undo,\n"
           "  pen [color=RRGGBB|black|white] [width=N] [density=N] [layer=0..2],\n"
           "  nickname NAME, search TEXT, open N, new-canvas, wait-load [SECONDS],\n"
           "  wait-sync [SECONDS], sleep MS,\n"
           "  screenshot PATH, export PATH [SCALE 1-8], quit, print "
           "canvas_id|user_id|nickname|strokes|queue|info|pen|sync|live|watchers|backing\n";
}

}  // namespace app
