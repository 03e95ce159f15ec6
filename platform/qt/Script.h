// Scripted runs of the app, for tests and demos: one command per line, run through the same
// objects and actions that a person's touches reach (the controller's touch forwarding, the
// toolbar's controls, the dialogs' controls). The whole script is read and checked before the
// app starts; a bad line is refused with "script:LINE: ..." and nothing runs. No Qt here: the
// run is driven by a host that waits for the app's loop where a command asks for it. Reading
// and checking (ScriptParser.cpp) needs nothing but the standard library.
//
//   press X Y | drag X Y | release X Y   touches at canvas view points
//   mode pen|spuit|zoom                  the draw-mode control
//   zoom V                               the zoom slider's value, its action fired
//   undo
//   pen [color=RRGGBB|black|white] [width=1..25] [density=0..255] [layer=0..2]
//                                        through the pen dialog (and the picker for a colour)
//   nickname NAME | search TEXT          through the nickname screen (the rest of the line)
//   open N | new-canvas                  row N of the search results (from 0); a new canvas
//   wait-sync [SECONDS]                  until nothing is in flight, queued or waiting (15 s)
//   sleep MS | screenshot PATH | quit
//   print canvas_id|user_id|nickname|strokes|queue|info|pen
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qtui {

class MainInterface;

struct ScriptCommand {
    int line = 0;
    std::string word;
    std::vector<std::string> args;  // the words after the command word
    std::string rest;               // the text after the command word and one blank
};

class Script {
  public:
    // The checked commands, or the message for the first bad line.
    static std::variant<Script, std::string> parse(std::string_view text);
    // The file's script; a file that cannot be read gives "cannot read script PATH: why".
    static std::variant<Script, std::string> load(const std::string& path);

    const std::vector<ScriptCommand>& commands() const { return commands_; }

  private:
    std::vector<ScriptCommand> commands_;
};

// The script's numbers: a finite decimal number, a whole number within [low, high], a colour
// as six hexadecimal digits RRGGBB.
std::optional<double> scriptNumber(const std::string& s);
std::optional<long long> scriptInteger(const std::string& s, long long low, long long high);
std::optional<std::uint32_t> scriptColor(const std::string& s);

// What the run needs from its host besides the interface.
class ScriptHost {
  public:
    virtual void print(const std::string& line) = 0;     // one line of output
    virtual void complain(const std::string& line) = 0;  // one line of error
    virtual bool screenshot(const std::string& path) = 0;

  protected:
    ~ScriptHost() = default;
};

// Runs the commands one at a time. step() runs the next one and says what the host has to do
// before the following step.
class ScriptRunner {
  public:
    struct Next {};  // go on at the next turn of the loop
    struct Sleep {
        std::chrono::milliseconds duration;
    };
    struct WaitSync {
        std::chrono::milliseconds limit;  // then report with syncReport()
    };
    struct End {
        int status = 0;  // 0, or 1 after a command failed (its message printed)
    };
    using Step = std::variant<Next, Sleep, WaitSync, End>;

    ScriptRunner(Script script, MainInterface& interface, ScriptHost& host);

    Step step();
    // Nothing in flight, nothing queued, no notification waiting.
    bool syncDone() const;
    // Prints "sync: done" or "sync: timeout" after a WaitSync.
    void syncReport(bool done);

  private:
    Step run(const ScriptCommand& command);
    void closeScreens();
    void openNicknameScreen();
    void touch(const ScriptCommand& command);
    void pen(const ScriptCommand& command);
    void pickColor(std::uint32_t rgb);
    std::string value(const std::string& name) const;

    Script script_;
    MainInterface& ui_;
    ScriptHost& host_;
    std::size_t next_ = 0;
    std::int64_t lastLift_ = 0;  // milliseconds since 1970 just after the last release
};

}  // namespace qtui
