// Scripted runs: the script is checked whole before anything runs, and its commands reach the
// app through the interface's own controls.
#include "app/ScriptRunner.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/MainInterface.h"
#include "app/Script.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

// parse yields either a Script or a message; get_if gives null for a Script, so an accepted text
// comes back as an empty string and one comparison covers both outcomes.
std::string problemOf(std::string_view text) {
    auto parsed = app::Script::parse(text);
    auto* problem = std::get_if<std::string>(&parsed);
    return problem != nullptr ? *problem : std::string();
}

TEST(Script, BadLinesAreRefusedBeforeAnythingRuns) {
    // Five rows share this message: no count, a word for the count, a negative count, a word for
    // the seconds, and one argument too many.
    static constexpr const char* kWaitStrokes =
        "script:1: wait-strokes takes a number of strokes, then seconds or nothing";
    struct Case {
        const char* text;
        const char* problem;
    };
    const Case cases[] = {
        {"press 1 2\n\n# a comment\n  frobnicate 3\n", "script:4: unknown command 'frobnicate'"},
        {"press 1\n", "script:1: press takes X Y"},
        {"drag 1 y\n", "script:1: drag takes X Y"},
        {"mode pencil\n", "script:1: mode takes pen, spuit or zoom"},
        {"pen width=26\n", "script:1: pen width= takes 1 to 25, not '26'"},
        {"pen color=12345g\n", "script:1: pen color= takes RRGGBB, black or white, not '12345g'"},
        {"pen layer=3\n", "script:1: pen layer= takes 0 to 2, not '3'"},
        {"pen size=3\n", "script:1: pen takes color=, width=, density= and layer=, not 'size=3'"},
        {"open -1\n", "script:1: open takes a row number from 0"},
        {"wait-sync soon\n", "script:1: wait-sync takes seconds, or nothing"},
        {"print everything\n",
         "script:1: print takes canvas_id, user_id, nickname, strokes, "
         "queue, info, pen, sync, live, watchers, backing, presence or previews"},
        {"wait-preview 0\n",
         "script:1: wait-preview takes a number of points, then seconds or nothing"},
        {"pixel 3\n", "script:1: pixel takes X Y, canvas points"},
        {"wait-strokes\n", kWaitStrokes},
        {"wait-strokes many\n", kWaitStrokes},
        {"wait-strokes -1\n", kWaitStrokes},
        {"wait-strokes 3 soon\n", kWaitStrokes},
        {"wait-strokes 3 1 2\n", kWaitStrokes},
        {"undo now\r\n", "script:1: undo takes nothing"},
        {"screenshot\n", "script:1: screenshot takes a file"},
        {"export\n", "script:1: export takes a file"},
        {"export out.png 9\n",
         "script:1: export takes a file, then a scale from 1 to 8 or nothing"},
        {"export out.png 0\n",
         "script:1: export takes a file, then a scale from 1 to 8 or nothing"},
        {"show nickname\n", "script:1: show takes pen, picker or canvas"},
    };
    for (const Case& c : cases) EXPECT_EQ(problemOf(c.text), c.problem) << c.text;

    // Zero strokes is a valid count here, though wait-preview refuses 0 above, and the seconds may
    // be a fraction.
    EXPECT_EQ(problemOf("wait-strokes 0\nwait-strokes 12 0.5\nprint live\nprint watchers\n"), "");
    auto good = app::Script::parse("  # set up\r\npress 10.9 -0.5\r\nnickname  two words \n\nquit");
    ASSERT_TRUE(std::holds_alternative<app::Script>(good));
    const auto& commands = std::get<app::Script>(good).commands();
    // Asserted, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].line, 2);
    // Only the one space after the command word is taken away; the second space and the trailing
    // one stay in rest.
    EXPECT_EQ(commands[1].rest, " two words ");
    EXPECT_EQ(commands[2].word, "quit");
    // An export's last word of digits is its scale; the rest of the line is the file.
    const struct {
        const char* line;
        const char* path;
        int scale;
    } exports[] = {{"export a b.png", "a b.png", 1},
                   {"export a b.png  4 ", "a b.png", 4},
                   {"export 2", "2", 1},
                   {"export x.png 2x", "x.png 2x", 1}};
    // A digit word is a scale only when a file stands before it: "export 2" writes to a file named
    // 2 at scale 1. "2x" is not all digits, so it stays in the path, while the spaces around the 4
    // belong to neither part.
    for (const auto& e : exports) {
        auto parsed = app::Script::parse(e.line);
        ASSERT_TRUE(std::holds_alternative<app::Script>(parsed)) << e.line;
        const app::ExportTarget target =
            app::exportTarget(std::get<app::Script>(parsed).commands().front());
        EXPECT_EQ(target.path, e.path) << e.line;
        EXPECT_EQ(target.scale, e.scale) << e.line;
    }
    // A file that cannot be read is reported through the same variant as a parse error, but with
    // the path in place of a line number.
    EXPECT_EQ(std::get<std::string>(app::Script::load("/nonexistent/script")),
              "cannot read script /nonexistent/script: no such file, or not readable");
}

// Runs a script against the interface layout, headless and launched as the app launches it,
// its canvas posting to a scripted server; collects what the script prints.
struct RunTest : ::testing::Test, ui::ScriptedRun::Console {
    // Declared before interface, because members are initialized in this order and makeInterface()
    // needs the server's URL. Destruction goes the other way, so the interface is gone before the
    // server it posts to.
    testsupport::ScriptedHttpServer server;
    std::unique_ptr<app::MainInterface> interface = makeInterface();
    std::vector<std::string> printed, complaints;

    // The settings are stored before the interface is constructed, so whatever it reads while
    // being built already names the scripted server. A test can call this again to stand for a
    // second launch.
    std::unique_ptr<app::MainInterface> makeInterface() {
        foundation::setSettings({server.url(), {}});
        return std::make_unique<app::MainInterface>();
    }
    RunTest() { interface->application.finishLaunching(); }
    // Looks the interface up on each call, so it follows a test that replaces it; a reference kept
    // from before the replacement would dangle.
    app::MainInterface& ui() const { return *interface; }

    void print(const std::string& line) override { printed.push_back(line); }
    void complain(const std::string& line) override { complaints.push_back(line); }
    // Reports success without writing a file, since there is no window to capture here.
    bool screenshot(const std::string&) override { return true; }

    // Drives the runner to its end and returns the exit status. A text that parse refuses makes
    // std::get throw, so a mistyped script fails the test instead of running in part.
    int run(std::string_view text) {
        app::ScriptRunner runner(std::get<app::Script>(app::Script::parse(text)), ui(), *this);
        for (;;) {
            const app::ScriptRunner::Step step = runner.step();
            if (const auto* end = std::get_if<app::ScriptRunner::End>(&step)) return end->status;
            if (const auto* wait = std::get_if<app::ScriptRunner::WaitUntil>(&step)) {
                // The main run loop turns while the script waits, so replies and stream events can
                // arrive. The outcome goes back through waitEnded before the next step(), which
                // lets the runner tell a met condition from a spent limit.
                runner.waitEnded(foundation::RunLoop::main().runUntil(
                    [&] { return runner.conditionMet(); }, wait->limit));
            }
        }
    }
};

TEST_F(RunTest, APenColourComesBackExactlyThroughThePicker) {
    for (const char* color : {"336699", "ff0000", "00ff01", "fefefe", "010203", "808080", "ffffff",
                              "000000", "7f3fbf", "ffff00"}) {
        printed.clear();
        ASSERT_EQ(
            run(std::string("pen color=") + color + " width=7 density=200 layer=1\nprint pen"), 0);
        // For 336699 the line is "pen: color=ff336699,width=7,density=200": the leading ff is an
        // opaque alpha, and density is kept apart from the colour.
        EXPECT_EQ(printed, std::vector<std::string>{std::string("pen: color=ff") + color +
                                                    ",width=7,density=200"});
        EXPECT_EQ(ui().pen_color_btns.selectedSegmentIndex(), 2);
    }
    printed.clear();
    // Only the colour is given, so the expected lines also show that width 7, density 200 and,
    // checked below, layer 1 stay from the last pass of the loop.
    run("pen color=white\nprint pen\npen color=black\nprint pen");
    EXPECT_EQ(printed, (std::vector<std::string>{"pen: color=ffffffff,width=7,density=200",
                                                 "pen: color=ff000000,width=7,density=200"}));
    EXPECT_EQ(ui().canvas().layer_index, 1u);
    EXPECT_EQ(ui().viewController.modalViewController(), nullptr);
}

TEST_F(RunTest, TouchesModesAndPrints) {
    ui().canvas().user_id = "me@1";
    // The spuit press at 15,25 lies on the stroke's vertical part, from 15,20 to 15,30. The picked
    // 7f grey is what black at density 128 leaves on white: 255 - 128 = 127, hex 7f.
    ASSERT_EQ(run("press 10.9 20.2\ndrag 15 20\ndrag 15 30\nrelease 15 30\nprint strokes\n"
                  "mode spuit\npress 15 25\nrelease 15 25\nprint pen\nundo\nprint strokes\n"
                  "nickname  two words \nprint nickname\nprint user_id\nprint queue"),
              0);
    // The nickname loses its spaces, inner ones too, and user_id prints empty although it was set
    // at the top: taking a new nickname clears it.
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "strokes: 1", "pen: color=ff7f7f7f,width=3,density=128", "strokes: 0",
                           "nickname: twowords", "user_id: ", "queue: 2"}));
    EXPECT_EQ(ui().draw_mode_button.selectedSegmentIndex(), 0);  // back to the pen after a pick
}

// A fresh profile's run starts at the first-launch prompt: welcome answers it, and a script that
// goes straight to the canvas paints under the suggestion, as closing any screen would.
TEST_F(RunTest, AScriptAnswersTheFirstLaunchPromptOrPaintsUnderItsSuggestion) {
    foundation::UserDefaults& store = foundation::UserDefaults::standardUserDefaults();
    ASSERT_TRUE(ui().viewController.isWelcoming());
    // The second welcome finds no prompt to answer: ann stays, and the run still ends with status
    // 0.
    ASSERT_EQ(run("print nickname\nwelcome ann\nprint nickname\nwelcome bob\nprint nickname"), 0);
    EXPECT_EQ(printed, (std::vector<std::string>{"nickname: ", "nickname: ann", "nickname: ann"}));

    store.setObject_forKey(std::string(), "UserNickname");
    // The new interface is built before the assignment destroys the old one. The fixture's
    // constructor launched only the first, so this one needs its own finishLaunching().
    interface = makeInterface();
    interface->application.finishLaunching();
    ASSERT_TRUE(ui().viewController.isWelcoming());
    // Copied before the run, because the first press closes the prompt that holds the field.
    const std::string suggestion = ui().welcome_field.text();
    printed.clear();
    ASSERT_EQ(run("press 10 10\nrelease 10 10\nprint nickname\nprint strokes"), 0);
    EXPECT_EQ(printed, (std::vector<std::string>{"nickname: " + suggestion, "strokes: 1"}));
    EXPECT_FALSE(ui().viewController.isWelcoming());
    // The defaults are shared by the whole process, so the name this run stored is not left behind
    // in them.
    store.setObject_forKey(std::string(), "UserNickname");
}

TEST_F(RunTest, EveryLiftIsAStrokeOfItsOwnHoweverFastTheScript) {
    std::string taps;
    // The presses go down one column, y from 10 to 29, and each release is at 0,0, far from its
    // press.
    for (int i = 0; i < 20; ++i) taps += "press 10 " + std::to_string(10 + i) + "\nrelease 0 0\n";
    ASSERT_EQ(run(taps + "print strokes"), 0);
    EXPECT_EQ(printed, std::vector<std::string>{"strokes: 20"});
}

// The strokes come from another painter through the canvas's change stream.
TEST_F(RunTest, WaitStrokesRunsTheLoopUntilTheHistoryHoldsThem) {
    // Server-sent events: a blank line ends each one. The named event carries the watcher count,
    // the unnamed ones below a stroke each.
    std::string events = "event: watchers\ndata: 4\n\n";
    for (int i = 1; i <= 2; ++i) {
        const std::string n = std::to_string(i);
        events += "id: " + n + "\ndata: c@1: append:  client_time:" + n + " server_time:" + n +
                  " user_name:them@1 layer:0 points: 10-10\n\n";
    }
    testsupport::HttpReply stream(200, events);
    stream.streamed = true;
    KVCanvas& canvas = ui().canvas();
    // The id matches the c@1 in the events, and the emptied history makes the counts below start
    // from zero.
    canvas.canvas_id = "c@1";
    canvas.strokes_history.clear();
    server.route("/canvas/", stream);
    // Not watching yet: a wait for 0 strokes is met at once and prints its own "strokes: 0" before
    // the print command does.
    ASSERT_EQ(run("print live\nwait-strokes 0\nprint strokes"), 0);
    canvas.startWatching();
    // The stream holds two strokes, so the first wait is met and the second runs out after 0.3
    // seconds. A timeout prints the count reached and does not end the run, so the prints after it
    // still happen.
    ASSERT_EQ(run("wait-strokes 2 10\nwait-strokes 3 0.3\nprint live\nprint watchers"), 0);
    EXPECT_EQ(printed,
              (std::vector<std::string>{"live: no", "strokes: 0", "strokes: 0", "strokes: 2",
                                        "strokes: timeout 2", "live: yes", "watchers: 4"}));
}

TEST_F(RunTest, ARowThatIsNotThereEndsTheRun) {
    // The change stream and the rows' details stay away from the scripted reply.
    server.route("/canvas", testsupport::HttpReply{404, "no\n"});
    server.script({testsupport::HttpReply{200, "lemon@1\n"}});
    // Rows count from 0, so a list of one has only row 0. The failed open ends the run with status
    // 1, and the print after it is never reached.
    EXPECT_EQ(run("search lemon\nwait-load\nopen 1\nprint strokes"), 1);
    EXPECT_EQ(complaints, std::vector<std::string>{"script:3: no result row 1 (the list has 1)"});
    EXPECT_TRUE(printed.empty());
}

}  // namespace
