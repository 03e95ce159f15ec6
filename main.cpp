// kelvaro: the app. The settings take --server and --profile, the launch options the rest;
// a bad command line is one line on stderr and exit status 2. Then the app runs until it ends.
#include <cstdio>
#include <string>
#include <variant>

#include "platform/foundation/Settings.h"
#include "platform/qt/Application.h"
#include "platform/qt/CommandLine.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(qtui::usage().c_str(), stdout);
            return 0;
        }
    }
    if (auto problem = foundation::configure(argc, argv)) {
        std::fprintf(stderr, "kelvaro: %s\n", problem->c_str());
        return 2;
    }
    const auto parsed = qtui::parseLaunchOptions(argc, argv);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "kelvaro: %s\n", problem->c_str());
        return 2;
    }
    return qtui::ApplicationMain(argc, argv, std::get<qtui::LaunchOptions>(parsed));
}
