/*
 * Feeds command lines and environment variables to foundation::configure, then checks the settings
 * it stores, the arguments it leaves and the error it returns. The settings and the environment
 * belong to the whole process, so Environment puts variables back, while settings stay as the last
 * successful call left them. The last test checks the debug log through a replaced sink.
 */
#include "platform/foundation/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"

namespace {

namespace fs = std::filesystem;

// Sets (or, with null, unsets) the environment for one test and puts it back afterwards.
class Environment {
  public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, since the pointer from getenv may not survive
        // setenv. An unset variable is saved as nullopt, which is different from an empty one.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Environment() {
        // Undone in reverse, because a test may set one name several times. The first entry saved
        // holds the value from before the test and has to be written last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Outcome {
    std::optional<std::string> error;
    // What is left of argv after the call, program name included.
    std::vector<std::string> rest;
};

Outcome configure(std::vector<std::string> args) {
    // The pointers lead into args, this function's own copy, so the strings are writable and live
    // until the return. A null pointer ends the array, as in main.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    Outcome out;
    out.error = foundation::configure(argc, argv.data());
    // configure lowers argc as it takes its own options out, so the loop sees only what remains.
    for (int i = 0; i < argc; ++i) out.rest.emplace_back(argv[std::size_t(i)]);
    return out;
}

TEST(Settings, ServerURLFromTheCommandLineElseTheEnvironmentElseTheDefault) {
    Environment env;
    env.set("KELVARO_SERVER_URL", nullptr);
    struct Case {
        std::vector<std::string> args;
        const char* environment;
        const char* url;
    };
    // The third case sets both sources, and the command line wins. The option is taken as two
    // arguments or joined with "=".
    const Case cases[] = {
        {{"kelvaro"}, nullptr, "http://127.0.0.1:8080/"},
        {{"kelvaro"}, "https://paint.example/kv/", "https://paint.example/kv/"},
        {{"kelvaro", "--server", "http://10.0.0.2:9000/"},
         "http://ignored/",
         "http://10.0.0.2:9000/"},
        {{"kelvaro", "--server=http://[::1]:81/"}, nullptr, "http://[::1]:81/"},
    };
    for (const Case& c : cases) {
        env.set("KELVARO_SERVER_URL", c.environment);
        const Outcome out = configure(c.args);
        // The streamed text is evaluated only when the check fails, so the empty optional is not
        // read on success.
        EXPECT_FALSE(out.error) << *out.error;
        EXPECT_EQ(foundation::settings().server_url, c.url);
        EXPECT_EQ(out.rest, std::vector<std::string>{"kelvaro"});
    }
}

TEST(Settings, BadInputIsRefusedWithAMessageAndChangesNothing) {
    Environment env;
    env.set("KELVARO_SERVER_URL", nullptr);
    // Stores a known URL first, so that each refused call below can be shown to leave it in place.
    ASSERT_FALSE(configure({"kelvaro", "--server", "http://127.0.0.1:9/"}).error);
    struct Case {
        std::vector<std::string> args;
        const char* environment;
        const char* message;
    };
    const Case cases[] = {
        {{"kelvaro", "--server"}, nullptr, "--server needs a value"},
        {{"kelvaro", "--server="}, nullptr, "--server needs a value"},
        {{"kelvaro", "--profile"}, nullptr, "--profile needs a value"},
        {{"kelvaro", "--server", "ftp://host/"}, nullptr, "absolute http:// or https:// URL"},
        {{"kelvaro", "--server", "http:///"}, nullptr, "absolute http:// or https:// URL"},
        {{"kelvaro"}, "127.0.0.1:8080", "KELVARO_SERVER_URL needs"},
    };
    for (const Case& c : cases) {
        env.set("KELVARO_SERVER_URL", c.environment);
        const Outcome out = configure(c.args);
        ASSERT_TRUE(out.error) << c.message;
        EXPECT_NE(out.error->find(c.message), std::string::npos) << *out.error;
        EXPECT_EQ(foundation::settings().server_url, "http://127.0.0.1:9/");
    }
}

TEST(Settings, OtherArgumentsStayInOrder) {
    // "--serverish" merely begins like an option of ours and must pass through, as must the
    // "-platform" pair. "--profile" is removed together with its value.
    const Outcome out = configure(
        {"kelvaro", "-platform", "offscreen", "--profile", "/tmp/p", "--serverish", "last"});
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.rest, (std::vector<std::string>{"kelvaro", "-platform", "offscreen",
                                                  "--serverish", "last"}));
    EXPECT_EQ(foundation::settings().profile_directory, fs::path("/tmp/p"));
}

TEST(Settings, ProfileDirectoryPrecedence) {
    Environment env;
    struct Case {
        std::vector<std::string> args;
        const char* profile;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // Going down the rows, the winning source is taken away: option, KELVARO_PROFILE,
    // XDG_DATA_HOME, then HOME. A relative XDG_DATA_HOME counts as unset, and with no source left
    // the path is empty.
    const Case cases[] = {
        {{"k", "--profile=/p/cli"}, "/p/env", "/xdg", "/home/u", "/p/cli"},
        {{"k"}, "/p/env", "/xdg", "/home/u", "/p/env"},
        {{"k"}, nullptr, "/xdg", "/home/u", "/xdg/kelvaro"},
        {{"k"}, nullptr, "relative/xdg", "/home/u", "/home/u/.local/share/kelvaro"},
        {{"k"}, nullptr, nullptr, "/home/u", "/home/u/.local/share/kelvaro"},
        {{"k"}, nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        env.set("KELVARO_PROFILE", c.profile);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        ASSERT_FALSE(configure(c.args).error);
        EXPECT_EQ(foundation::settings().profile_directory, fs::path(c.expected)) << c.expected;
    }
}

TEST(DebugLog, WritesOneLinePerCall) {
    std::vector<std::string> lines;
    // The sink is shared by the process, so the previous one is put back before the checks. One
    // call ends its format with a newline and the other does not; both give a line without one.
    auto previous = foundation::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    foundation::debugLog("StrokeSyncAgent::queued_commands.size() : %d\n", 3);
    foundation::debugLog("search canvas %s", "kiwi");
    foundation::setLogSink(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{"StrokeSyncAgent::queued_commands.size() : 3",
                                               "search canvas kiwi"}));
}

}  // namespace
