/*
 * Resolves the server URL and profile directory once and keeps them in a single process-wide
 * optional. configure strips its options from argv and resolves them against the environment;
 * settings does the same with no command line if nothing has been stored yet. Both go through
 * resolve, which writes its result only on success.
 */
#include "platform/foundation/Settings.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"

namespace foundation {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so the next source is tried.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::filesystem::path profileFromEnvironment() {
    if (auto dir = environment("KELVARO_PROFILE")) return *dir;
    if (auto data = environment("XDG_DATA_HOME")) {
        // Relative values are invalid for this variable and are ignored.
        if (std::filesystem::path(*data).is_absolute())
            return std::filesystem::path(*data) / "kelvaro";
    }
    if (auto home = environment("HOME"))
        return std::filesystem::path(*home) / ".local/share/kelvaro";
    return {};
}

struct CommandLine {
    std::optional<std::string> server;
    std::optional<std::string> profile;
};

// Resolves the settings; the message names the first bad input.
std::optional<std::string> resolve(const CommandLine& line, Settings& out) {
    Settings s;
    // The first source present decides: with --server given, the environment variable is not even
    // read, so a bad value there does no harm.
    if (line.server) {
        if (!isServerURL(*line.server))
            return "--server needs an absolute http:// or https:// URL, not \"" + *line.server +
                   "\"";
        s.server_url = *line.server;
    } else if (auto url = environment("KELVARO_SERVER_URL")) {
        if (!isServerURL(*url))
            return "KELVARO_SERVER_URL needs an absolute http:// or https:// URL, not \"" + *url +
                   "\"";
        s.server_url = *url;
    } else {
        s.server_url = std::string(DefaultServerURL);
    }
    s.profile_directory =
        line.profile ? std::filesystem::path(*line.profile) : profileFromEnvironment();
    out = std::move(s);
    return std::nullopt;
}

std::optional<Settings>& current() {
    static std::optional<Settings> settings;
    return settings;
}

}  // namespace

bool isServerURL(std::string_view url) {
    std::string_view rest;
    if (url.substr(0, 7) == "http://")
        rest = url.substr(7);
    else if (url.substr(0, 8) == "https://")
        rest = url.substr(8);
    else
        return false;
    const std::size_t hostEnd = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, hostEnd);
    return !host.empty() && host.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::optional<std::string> configure(int& argc, char** argv) {
    CommandLine line;
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string>* target = nullptr;
        std::string_view option;
        for (auto [name, slot] : {std::pair{std::string_view("--server"), &line.server},
                                  std::pair{std::string_view("--profile"), &line.profile}}) {
            // Matches the bare name or the name followed by "=", so "--servers" is left alone. The
            // size test keeps the index inside arg.
            if (arg == name || (arg.substr(0, name.size()) == name && arg.size() > name.size() &&
                                arg[name.size()] == '=')) {
                target = slot;
                option = name;
            }
        }
        // The program's own name stays in place even if it looks like an option.
        if (target == nullptr || i == 0) {
            kept.push_back(argv[i]);
            continue;
        }
        // A longer arg is the "=" form: for "--server=URL" the name has 8 characters and the value
        // starts at index 9. A repeated option overwrites the earlier value.
        if (arg.size() > option.size()) {
            *target = std::string(arg.substr(option.size() + 1));
        } else if (i + 1 < argc) {
            *target = std::string(argv[++i]);
        } else {
            return std::string(option) + " needs a value";
        }
        if ((*target)->empty()) return std::string(option) + " needs a value";
    }
    Settings resolved;
    if (auto error = resolve(line, resolved)) return error;
    current() = std::move(resolved);
    // argv is rewritten only after every check has passed. kept is no longer than the old argc, so
    // the closing null fits in the slot argv already had.
    for (std::size_t i = 0; i < kept.size(); ++i) argv[i] = kept[i];
    argc = int(kept.size());
    argv[argc] = nullptr;
    return std::nullopt;
}

const Settings& settings() {
    std::optional<Settings>& s = current();
    if (!s) {
        Settings resolved;
        if (auto error = resolve(CommandLine{}, resolved)) {
            debugLog("settings: %s; using %s", error->c_str(), DefaultServerURL.data());
            // resolve left its output untouched on failure, so both fields are filled here.
            resolved.server_url = std::string(DefaultServerURL);
            resolved.profile_directory = profileFromEnvironment();
        }
        s = std::move(resolved);
    }
    return *s;
}

void setSettings(Settings replacement) {
    // Assigns over the stored object if there is one, so references obtained earlier from
    // settings() show the new values.
    current() = std::move(replacement);
}

}  // namespace foundation
