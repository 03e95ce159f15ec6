// The app's command line: the options it takes, and a one-line message for each bad one.
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLine, OptionsAndTheirErrors) {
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
    const Case cases[] = {
        {{"kelvaro", "--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
        {{"kelvaro", "picture.png"}, "unexpected argument 'picture.png' (see --help)"},
        {{"kelvaro", "--scale", "0"}, "--scale takes a whole number from 1 to 8, not '0'"},
        {{"kelvaro", "--scale=2x"}, "--scale takes a whole number from 1 to 8, not '2x'"},
        {{"kelvaro", "--script"}, "--script needs a value"},
        {{"kelvaro", "--screenshot="}, "--screenshot needs a value"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::get<std::string>(parse(c.args)), c.problem) << c.args.back();
    EXPECT_NE(app::usage().find("--screenshot PNG"), std::string::npos);
}

}  // namespace
