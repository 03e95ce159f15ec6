// The platform layer's two settings: the server's base URL, to which every request is posted
// unchanged, and the profile directory that holds the user-defaults store. Each comes from the
// command line, else the environment, else a default; they do not change once read.
// Process-wide, used on the user-interface thread; main() calls configure() before anything else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

struct Settings {
    // --server URL, else $KELVARO_SERVER_URL, else http://127.0.0.1:8080/.
    std::string server_url;
    // --profile DIR, else $KELVARO_PROFILE, else $XDG_DATA_HOME/kelvaro, else
    // $HOME/.local/share/kelvaro; empty when none of them is known.
    std::filesystem::path profile_directory;
};

inline constexpr std::string_view DefaultServerURL = "http://127.0.0.1:8080/";

// Takes "--server URL" / "--server=URL" and "--profile DIR" / "--profile=DIR" out of argv,
// keeping the other arguments in order, and fixes the settings from them and the environment.
// On bad input (a missing value, a server URL that is not absolute http or https) returns a
// message for the user and changes nothing.
std::optional<std::string> configure(int& argc, char** argv);

// The settings in force. Before configure() they are read from the environment alone; a bad
// $KELVARO_SERVER_URL then gives one log line and the default.
const Settings& settings();

// Replaces the settings in force (tests and tools that pick their own server or profile).
void setSettings(Settings replacement);

// An absolute http:// or https:// URL with a host.
bool isServerURL(std::string_view url);

}  // namespace foundation
