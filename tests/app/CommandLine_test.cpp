// The app's command line: the options it takes, and a one-line message for each bad one.
#include "app/CommandLine.h"

#include "app/Script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLine, OptionsAndTheirErrors) {
    // The strings are taken by value so argv can hold mutable pointers into them, good only during
    // the call. No null pointer closes argv, so the count alone marks its end.
    const auto parse = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        return app::parseLaunchOptions(int(argv.size()), argv.data());
    };
    const auto ok = parse({"kelvaro", "--scale", "2", "--script=s.txt", "--screenshot", "a.png"});
    ASSERT_TRUE(std::holds_alternative<app::LaunchOptions>(ok));
    const auto& o = std::get<app::LaunchOptions>(ok);
    EXPECT_EQ(o.scale, 2);
    EXPECT_EQ(o.script, "s.txt");
    EXPECT_EQ(o.screenshot, "a.png");
    struct Case {
        std::vector<std::string> args;
        const char* problem;
    };
    // The whole value must be a number: 2x is refused, not read as 2. Nothing after the equals
    // sign counts as a missing value, and a second link is refused though it has the form of the
    // first.
    const Case cases[] = {
        {{"kelvaro", "--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
        {{"kelvaro", "picture.png"},
         "'picture.png' is not a canvas's link (http://HOST:PORT/#<canvas id>; see --help)"},
        {{"kelvaro", "http://h/#a@1", "http://h/#a@2"},
         "unexpected argument 'http://h/#a@2' (see --help)"},
        {{"kelvaro", "--scale", "0"}, "--scale takes a whole number from 1 to 8, not '0'"},
        {{"kelvaro", "--scale=2x"}, "--scale takes a whole number from 1 to 8, not '2x'"},
        {{"kelvaro", "--script"}, "--script needs a value"},
        {{"kelvaro", "--screenshot="}, "--screenshot needs a value"},
    };
    // If the arguments were accepted, std::get throws, which fails the test too.
    for (const Case& c : cases)
        EXPECT_EQ(std::get<std::string>(parse(c.args)), c.problem) << c.args.back();
    EXPECT_NE(app::usage().find("--screenshot PNG"), std::string::npos);
}

TEST(CommandLine, ALinkGivesTheServerAndTheCanvas) {
    // The link splits at the #: the server part keeps its closing slash, and %40 in the canvas id
    // is decoded to @.
    std::string args[] = {"kelvaro", "--scale=1", "http://10.0.0.5:8080/#kiwi%4020100315092805120"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data()};
    const auto parsed = app::parseLaunchOptions(3, argv);
    ASSERT_TRUE(std::holds_alternative<app::LaunchOptions>(parsed));
    EXPECT_EQ(std::get<app::LaunchOptions>(parsed).link,
              (protocol::AppLink{"http://10.0.0.5:8080/", "kiwi@20100315092805120"}));
}

// The help is made from the table the script reader goes by, so a command it takes cannot be
// missing there.
TEST(CommandLine, TheHelpListsEveryScriptCommand) {
    const std::string help = app::usage();
    // The line breaks around the usage text demand a whole line, so a match inside a longer line
    // does not count.
    for (const app::ScriptCommandForm& command : app::scriptCommandForms())
        EXPECT_NE(help.find("\n  " + app::scriptCommandUsage(command) + "\n"), std::string::npos)
            << command.word;
    // These fixed texts do not depend on the table, which would pass the loop above if it were
    // empty.
    EXPECT_NE(help.find("  wait-strokes N [SECONDS]\n"), std::string::npos);
    EXPECT_NE(help.find("|live|watchers|"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<std::string>(app::Script::parse("scribble 1 2")));
}

}  // namespace
