// make run's helper, scripts/run-app, as a newcomer meets it: it uses a kelvaro-server that
// already holds its port, and when something else holds that port it starts one on a free port
// and says so, so that the app never talks to a stranger.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/app_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace kvtest;

struct RunAppTest : AppTest {
    RunAppTest() {
        setenv("KELVARO_RUN_PORT", std::to_string(port).c_str(), 1);
        setenv("KELVARO_BIN_DIR", KELVARO_BIN_DIR, 1);
        setenv("KELVARO_RUN_DIR", path("var").c_str(), 1);
    }
    ~RunAppTest() override {
        for (const char* name : {"KELVARO_RUN_PORT", "KELVARO_BIN_DIR", "KELVARO_RUN_DIR"})
            unsetenv(name);
    }
    // run-app with the app painting one stroke; its output, line by line.
    AppRun runApp(const std::string& profile) {
        std::ofstream(path(profile + ".script"))
            << "welcome " << profile << "\nnew-canvas\npress 10 10\nrelease 0 0\nwait-sync 20\n"
            << "print canvas_id\n";
        const std::string out = path(profile + ".out"), err = path(profile + ".err");
        AppRun run;
        run.status = Process({"bash", KELVARO_SOURCE_DIR "/scripts/run-app", "--profile",
                              path(profile), "--scale", "1", "--script", path(profile + ".script")},
                             out, err)
                         .wait(120s)
                         .value_or(-1);
        std::istringstream lines(readFile(out));
        for (std::string line; std::getline(lines, line);) run.out.push_back(line);
        run.err = readFile(err);
        return run;
    }
};

TEST_F(RunAppTest, AStrangerOnThePortGetsNothingAndAServerStartsOnAFreeOne) {
    // Accepts connections (the kernel completes them) and never answers.
    const int stranger = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(stranger, 16), 0);
    const AppRun run = runApp("ida");
    close(stranger);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_GE(run.out.size(), 4u);
    EXPECT_EQ(run.out[0], "run-app: 127.0.0.1:" + std::to_string(port) +
                              " is held by something that is not kelvaro-server; starting one on "
                              "a free port");
    std::smatch started;
    ASSERT_TRUE(std::regex_match(run.out[1], started,
                                 std::regex("run-app: started kelvaro-server at "
                                            "http://127\\.0\\.0\\.1:([0-9]+)/ \\(database .*")))
        << run.out[1];
    EXPECT_NE(started[1].str(), std::to_string(port));
    EXPECT_EQ(valueOf(run, "sync"), "done");
}

TEST_F(RunAppTest, AKelvaroServerOnThePortIsUsedAsItIs) {
    startServer();
    const AppRun run = runApp("jo");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out[0], "run-app: using the kelvaro-server already running at " + url());
    EXPECT_EQ(valueOf(run, "sync"), "done");
    EXPECT_EQ(serverStrokes(valueOf(run, "canvas_id")).size(), 1u);
}

}  // namespace
