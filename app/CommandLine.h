// The app's own command-line options, after the settings have taken --server and --profile:
//   --scale N         pixels per point, 1 to 8 (default: the largest whole number that fits
//                     the window on the screen)
//   --script FILE     a scripted run (see Script.h); the app ends when the script does
//   --screenshot PNG  the window as a PNG file when the app ends
// Each takes its value as the next argument or after "=". One argument that is no option is a
// canvas's link (protocol::readAppLink): the app uses its server and opens its canvas.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "Classes/Protocol.h"

namespace app {

struct LaunchOptions {
    int scale = 0;  // 0: chosen from the screen
    std::optional<std::string> script;
    std::optional<std::string> screenshot;
    std::optional<protocol::AppLink> link;
};

// The options, or a one-line message naming the first bad argument. --help is main's.
std::variant<LaunchOptions, std::string> parseLaunchOptions(int argc, char** argv);

// The --help text, every option with what it does.
std::string usage();

}  // namespace app
