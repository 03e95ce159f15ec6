// Scripted runs of the app, for tests and demos: one command per line, run through the same
// objects and actions that a person's touches reach (the controller's touch forwarding, the
// toolbar's controls, the dialogs' controls). The whole script is read and checked before the
// app starts; a bad line is refused with "script:LINE: ..." and nothing runs. No toolkit
// backend here: the backend's loop steps the run (platform/ui/ScriptedRun.h) and waits where a
// command asks for it. Reading and checking (Script.cpp) needs nothing but the standard library.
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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ui/ScriptedRun.h"

namespace app {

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

class MainInterface;

// Runs the commands one at a time: step() runs the next one and says what the backend has to
// do before the following step. A failed command prints its message through the console and
// ends the run with status 1.
class ScriptRunner final : public ui::ScriptedRun {
  public:
    ScriptRunner(Script script, MainInterface& interface, Console& console);

    Step step() override;
    // Nothing in flight, nothing queued, no notification waiting: the wait of wait-sync.
    bool conditionMet() const override;
    // Prints "sync: done" or "sync: timeout".
    void waitEnded(bool met) override;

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
    Console& console_;
    std::size_t next_ = 0;
    std::int64_t lastLift_ = 0;  // milliseconds since 1970 just after the last release
};

}  // namespace app
