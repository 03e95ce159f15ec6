// A script of the app, for tests and demos: one command per line, read and checked whole before
// the app starts, so that a bad line is refused with "script:LINE: ..." and nothing runs. What
// the commands do is ScriptRunner's; reading and checking needs nothing but the standard
// library (the fuzz target links it alone).
//
//   press X Y | drag X Y | release X Y   touches at canvas view points
//   mode pen|spuit|zoom                  the draw-mode control
//   zoom V                               the zoom slider's value, its action fired
//   show pen|picker|canvas               opens that screen as its button does, and leaves it open
//   undo | redo                          the toolbar's undo and redo
//   pen [color=RRGGBB|black|white] [width=1..25] [density=0..255] [layer=0..2]
//                                        through the pen dialog (and the picker for a colour)
//   welcome [NAME]                       answers the first-launch prompt: NAME typed into
//                                        it, else its suggestion kept; nothing when it is not
//                                        showing. A touch, the toolbar or another screen
//                                        closes it with its suggestion, as any screen left
//                                        open is closed
//   nickname NAME | search TEXT          through the nickname screen (the rest of the line)
//   open N | new-canvas                  row N of the search results (from 0); a new canvas
//   wait-sync [SECONDS]                  until nothing is in flight, queued or waiting (15 s)
//   wait-load [SECONDS]                  until no search, open or new canvas waits (15 s);
//                                        silent unless it times out
//   wait-strokes N [SECONDS]             until the history holds at least N strokes (15 s)
//   sleep MS | screenshot PATH | quit
//   export PATH [SCALE]                  the canvas's picture as a PNG file at SCALE pixels a
//                                        point (1 to 8, default 1); a last word of digits
//                                        is the scale
//   print canvas_id|user_id|nickname|strokes|queue|info|pen|sync|live|watchers|backing
//                                        (backing: the canvas's pixels a point)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The commands, each with what follows its word ("X Y", "[SECONDS]"; print's is empty: its
// values are the printable names), in the order of the help; and one command as the help
// shows it ("print canvas_id|user_id|...").
struct ScriptCommandForm {
    std::string_view word;
    std::string_view form;
};
const std::vector<ScriptCommandForm>& scriptCommandForms();
std::string scriptCommandUsage(const ScriptCommandForm& command);

// The script's numbers: a finite decimal number, a whole number within [low, high], a colour
// as six hexadecimal digits RRGGBB.
std::optional<double> scriptNumber(const std::string& s);
std::optional<long long> scriptInteger(const std::string& s, long long low, long long high);
std::optional<std::uint32_t> scriptColor(const std::string& s);

// What an export command writes: its file and its scale (0 for a scale out of range).
struct ExportTarget {
    std::string path;
    int scale = 1;
};
ExportTarget exportTarget(const ScriptCommand& c);

}  // namespace app
