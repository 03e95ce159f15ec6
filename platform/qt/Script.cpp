/*
 * Reads a script of one command per line and plays it on the interface by firing the controls a
 * person would use. Script::parse() checks every command before any of them runs, which is why
 * ScriptRunner can dereference the results of number(), integer() and hexColor() without testing
 * them. step() then runs one command at a time and returns what the caller has to do next: go on,
 * sleep, wait for the sync or end. A new command therefore needs a branch in both check() and
 * run(), with the same limits in each.
 */
#include "platform/qt/Script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/foundation/RunLoop.h"
#include "platform/qt/MainInterface.h"

namespace qtui {

namespace {

// The names print accepts. Each needs its line in ScriptRunner::value(), which answers with the
// pen for a name it does not test for.
constexpr const char* Printable[] = {"canvas_id", "user_id", "nickname", "strokes",
                                     "queue",     "info",    "pen"};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Splits at runs of blanks. Blanks at the start or end give no empty words.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !isBlank(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// The whole string must be a number: "1.5x", "+1" and an empty string are refused, and isfinite()
// turns away "inf" and "nan", which from_chars accepts.
std::optional<double> number(const std::string& s) {
    double v = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return {};
    return v;
}

// Both limits are included. A number too large for long long comes back as an error from
// from_chars and is refused like any other bad text.
std::optional<long long> integer(const std::string& s, long long low, long long high) {
    long long v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (error != std::errc() || end != s.data() + s.size() || v < low || v > high) return {};
    return v;
}

std::optional<std::uint32_t> hexColor(const std::string& s) {
    // The length is checked first because from_chars would also take fewer digits. A prefix such
    // as 0x fails too, as parsing stops at the x.
    if (s.size() != 6) return {};
    std::uint32_t v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (error != std::errc() || end != s.data() + s.size()) return {};
    return v;
}

// The pen command's items, checked; an empty string when they are fine.
std::string checkPen(const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // Without '=' the key is the whole item and the value must be empty: npos + 1 wraps to 0,
        // and substr would return the item again. An empty value fails every test below, so each
        // item that passes has its '='.
        const std::string val = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "color") {
            if (val != "black" && val != "white" && !hexColor(val))
                return "pen color= takes RRGGBB, black or white, not '" + val + "'";
        } else if (key == "width") {
            if (!integer(val, 1, 25)) return "pen width= takes 1 to 25, not '" + val + "'";
        } else if (key == "density") {
            if (!integer(val, 0, 255)) return "pen density= takes 0 to 255, not '" + val + "'";
        } else if (key == "layer") {
            if (!integer(val, 0, 2)) return "pen layer= takes 0 to 2, not '" + val + "'";
        } else {
            return "pen takes color=, width=, density= and layer=, not '" + item + "'";
        }
    }
    return {};
}

// The message for a bad command, or an empty string.
std::string check(const ScriptCommand& c) {
    // nickname and search accept any text, even none, and run() takes it from `rest`. The other
    // branches let through only what run() can convert.
    const std::string& w = c.word;
    const std::size_t n = c.args.size();
    if (w == "press" || w == "drag" || w == "release") {
        if (n != 2 || !number(c.args[0]) || !number(c.args[1])) return w + " takes X Y";
    } else if (w == "mode") {
        if (n != 1 || (c.args[0] != "pen" && c.args[0] != "spuit" && c.args[0] != "zoom"))
            return "mode takes pen, spuit or zoom";
    } else if (w == "zoom") {
        if (n != 1 || !number(c.args[0])) return "zoom takes the slider's value";
    } else if (w == "undo" || w == "new-canvas" || w == "quit") {
        if (n != 0) return w + " takes nothing";
    } else if (w == "pen") {
        return checkPen(c.args);
    } else if (w == "nickname" || w == "search") {
    } else if (w == "open") {
        // Whether the row exists is known only when the command runs; the limit here makes sure
        // that it fits an int.
        if (n != 1 || !integer(c.args[0], 0, 1 << 30)) return "open takes a row number from 0";
    } else if (w == "wait-sync") {
        if (n > 1 || (n == 1 && !(number(c.args[0]) && *number(c.args[0]) >= 0.0)))
            return "wait-sync takes seconds, or nothing";
    } else if (w == "sleep") {
        // At most a day: 86,400,000 milliseconds.
        if (n != 1 || !integer(c.args[0], 0, 24LL * 3600 * 1000)) return "sleep takes milliseconds";
    } else if (w == "screenshot") {
        if (c.rest.empty()) return "screenshot takes a file";
    } else if (w == "print") {
        bool known = false;
        for (const char* p : Printable) known = known || (n == 1 && c.args[0] == p);
        if (!known) return "print takes canvas_id, user_id, nickname, strokes, queue, info or pen";
    } else {
        return "unknown command '" + w + "'";
    }
    return {};
}

}  // namespace

// Stops at the first bad command and returns its message in place of the script, so a script with
// a mistake near its end does not run at all.
std::variant<Script, std::string> Script::parse(std::string_view text) {
    Script script;
    int number = 0;
    std::size_t position = 0;
    // The `<=` lets a last line without a newline, and an empty text, go through the same path.
    // "undo\n" gives the line "undo" and then an empty one at position 5, which is skipped;
    // position 6 ends the loop.
    while (position <= text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        // Blank lines and comments count too, so the number in a message is the one an editor
        // shows.
        ++number;
        // Lines may end in CR LF; a CR left on would become part of the last word.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t start = 0;
        while (start < line.size() && isBlank(line[start])) ++start;
        // A '#' starts a comment only as the first character that is not blank; further on it is
        // ordinary text, as in "nickname #1".
        if (start == line.size() || line[start] == '#') continue;
        std::size_t wordEnd = start;
        while (wordEnd < line.size() && !isBlank(line[wordEnd])) ++wordEnd;
        ScriptCommand command;
        command.line = number;
        command.word = std::string(line.substr(start, wordEnd - start));
        command.args = words(line.substr(wordEnd));
        // The text after the single blank that follows the word, with its inner blanks kept:
        // "nickname red fox" has two args but the rest "red fox". Names and file paths can so
        // contain spaces.
        if (wordEnd < line.size()) command.rest = std::string(line.substr(wordEnd + 1));
        const std::string problem = check(command);
        if (!problem.empty()) return "script:" + std::to_string(number) + ": " + problem;
        script.commands_.push_back(std::move(command));
    }
    return script;
}

std::variant<Script, std::string> Script::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read script " + path + ": no such file, or not readable";
    std::ostringstream text;
    text << in.rdbuf();
    // Only `in` is tested: for an empty file the insertion sets the fail bit of `text`, and the
    // file still loads as a script without commands.
    if (in.bad()) return "cannot read script " + path;
    return parse(text.str());
}

ScriptRunner::ScriptRunner(Script script, MainInterface& interface, ScriptHost& host)
    : script_(std::move(script)), ui_(interface), host_(host) {}

ScriptRunner::Step ScriptRunner::step() {
    if (next_ >= script_.commands().size()) return End{};
    // next_ moves on before the command runs, so each command is run once, whatever its outcome.
    return run(script_.commands()[next_++]);
}

// All four must hold at once. The agent's flag and queue cover its own work; the run loop is asked
// as well, so a transfer or deferred call that the agent's fields do not show also keeps the wait
// going.
bool ScriptRunner::syncDone() const {
    const StrokeSyncAgent& agent = ui_.canvas().sync_agent;
    const foundation::RunLoop& loop = foundation::RunLoop::main();
    return !agent.requesting && agent.queued_commands.empty() && loop.transfersInFlight() == 0 &&
           !loop.hasPendingWork();
}

void ScriptRunner::syncReport(bool done) {
    host_.print(done ? "sync: done" : "sync: timeout");
}

// A screen left open (the nickname screen after a search) is closed as a person would close
// it before going back to the canvas or the toolbar.
void ScriptRunner::closeScreens() {
    KelvaroViewController& vc = ui_.viewController;
    // The picker lies over the pen screen, so it is closed first and the pen screen after it. Each
    // test looks at the state afresh, and with no screen open nothing happens.
    if (ui_.penpropviewcontroller.modalViewController() != nullptr) ui_.pickerBar.left.sendAction();
    if (vc.modalViewController() == &ui_.penpropviewcontroller) ui_.penBar.left.sendAction();
    if (vc.modalViewController() == &ui_.nicknameviewcontroller) ui_.nicknameBar.left.sendAction();
}

void ScriptRunner::openNicknameScreen() {
    // An open nickname screen is kept as it is, so that open can pick from the list that an
    // earlier search filled.
    if (ui_.viewController.modalViewController() == &ui_.nicknameviewcontroller) return;
    closeScreens();
    ui_.canvas_button.sendAction();
}

void ScriptRunner::touch(const ScriptCommand& c) {
    closeScreens();
    // X and Y are points in the canvas view. The touch is handed to the view controller directly,
    // without a search for the view under it.
    const gfx::Point p{float(*number(c.args[0])), float(*number(c.args[1]))};
    KelvaroViewController& vc = ui_.viewController;
    KVCanvas& canvas = ui_.canvas();
    if (c.word == "press") {
        vc.touchesBegan_withEvent({ui::Touch::atPointInView(&canvas, p, ui::Touch::Phase::Began)},
                                  nullptr);
    } else if (c.word == "drag") {
        vc.touchesMoved_withEvent({ui::Touch::atPointInView(&canvas, p, ui::Touch::Phase::Moved)},
                                  nullptr);
    } else {
        vc.touchesEnded_withEvent({ui::Touch::atPointInView(&canvas, p, ui::Touch::Phase::Ended)},
                                  nullptr);
    }
}

namespace {

// A segment tapped: the action fires only when the selection changes, as on the screen.
void tapSegment(ui::SegmentedControl& control, int index) {
    if (control.selectedSegmentIndex() == index) return;
    control.setSelectedSegmentIndex(index);
    control.sendAction();
}

// Unlike tapSegment(), this fires the action even when the value is the one already set.
void moveSlider(ui::Slider& slider, float value) {
    slider.setValue(value);
    slider.sendAction();
}

}  // namespace

// The colour is found on the picker: the hue slider set to its hue, then a touch on the field
// where its saturation and brightness are. Each component aims at the middle of its byte, so
// that the picker's truncation gives the byte back exactly.
void ScriptRunner::pickColor(std::uint32_t rgb) {
    ui_.pendlgcolbox.sendAction();
    double c[3];
    for (int i = 0; i < 3; ++i) {
        // Red, green and blue in turn, from shifts of 16, 8 and 0.
        const unsigned byte = (rgb >> (16 - 8 * i)) & 0xFFu;
        // 128 becomes 128.5 / 255, which times 255 truncates to 128 even after small rounding
        // errors. 255 is set to exactly 1.0, as 255.5 / 255 would leave the range.
        c[i] = byte == 255 ? 1.0 : (byte + 0.5) / 255.0;
    }
    const double mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    double hue = 0.0;
    // For a grey all three are equal: there is no hue to find, and the division would be by zero.
    // Otherwise the largest component picks the sector. 0080FF has blue on top: (0.5 - 128.5) /
    // 254.5 + 4 = 3.497, and a sixth of that is 0.583.
    if (mx > mn) {
        if (mx == c[0])
            hue = (c[1] - c[2]) / (mx - mn);
        else if (mx == c[1])
            hue = (c[2] - c[0]) / (mx - mn) + 2.0;
        else
            hue = (c[0] - c[1]) / (mx - mn) + 4.0;
        // Only reds that lean to blue get here below zero: FF0080 gives -0.503, which becomes
        // 5.497 and then 0.916.
        if (hue < 0.0) hue += 6.0;
        hue /= 6.0;
    }
    const double saturation = mx > 0.0 ? (mx - mn) / mx : 0.0;
    moveSlider(ui_.hue_slider, float(hue));
    SatBriBox& field = ui_.satBriBox;
    const gfx::Rect b = field.bounds();
    // Saturation grows to the right and brightness upwards, while y counts down from the top: in a
    // field 200 points high, a brightness of 0.75 is touched at y = 50.
    const gfx::Point at{float(saturation * b.width), float(b.height - mx * b.height)};
    field.touchesBegan_withEvent({ui::Touch::atPointInView(&field, at, ui::Touch::Phase::Began)},
                                 nullptr);
    field.touchesEnded_withEvent({ui::Touch::atPointInView(&field, at, ui::Touch::Phase::Ended)},
                                 nullptr);
    ui_.pickerBar.right.sendAction();
}

// All items are set during one visit to the pen screen, in the order written, so the last of two
// widths wins.
void ScriptRunner::pen(const ScriptCommand& c) {
    closeScreens();
    ui_.pen_button.sendAction();
    for (const std::string& item : c.args) {
        const std::size_t eq = item.find('=');
        // No test for a missing '=' is needed: checkPen() has let through only items that have
        // one.
        const std::string key = item.substr(0, eq), val = item.substr(eq + 1);
        // Black and white have segments of their own; any other colour goes through the picker.
        if (key == "color" && val == "black") {
            tapSegment(ui_.pen_color_btns, 0);
        } else if (key == "color" && val == "white") {
            tapSegment(ui_.pen_color_btns, 1);
        } else if (key == "color") {
            pickColor(*hexColor(val));
        } else if (key == "width") {
            moveSlider(ui_.pen_width_slider, float(*integer(val, 1, 25)));
        } else if (key == "density") {
            moveSlider(ui_.pen_density_slider, float(*integer(val, 0, 255)));
        } else if (key == "layer") {
            tapSegment(ui_.layer_btns, int(*integer(val, 0, 2)));
        }
    }
    ui_.penBar.right.sendAction();
}

std::string ScriptRunner::value(const std::string& name) const {
    const KVCanvas& canvas = ui_.canvas();
    if (name == "canvas_id") return canvas.canvas_id;
    if (name == "user_id") return canvas.user_id;
    if (name == "nickname") return canvas.user_nickname;
    if (name == "strokes") return std::to_string(canvas.strokes_history.size());
    if (name == "queue") return std::to_string(canvas.sync_agent.queued_commands.size());
    if (name == "info") return ui_.info_label.text();
    // Reached for "pen", the one name in Printable without a test above.
    return canvas.pen_properties.toString();
}

// A command that fails while running complains with its line number and returns End{1}; quit and
// the end of the script return a plain End{}. Whatever falls out of the chain goes on to the next
// command.
ScriptRunner::Step ScriptRunner::run(const ScriptCommand& c) {
    const std::string& w = c.word;
    if (w == "press" || w == "drag" || w == "release") {
        touch(c);
    } else if (w == "mode") {
        closeScreens();
        // The control's segments are pen 0, spuit 1 and zoom 2; check() has ruled out other words.
        tapSegment(ui_.draw_mode_button, c.args[0] == "pen" ? 0 : c.args[0] == "spuit" ? 1 : 2);
    } else if (w == "zoom") {
        closeScreens();
        moveSlider(ui_.zoom_slider, float(*number(c.args[0])));
    } else if (w == "undo") {
        closeScreens();
        ui_.undo_button.sendAction();
    } else if (w == "pen") {
        pen(c);
    } else if (w == "nickname") {
        openNicknameScreen();
        // Focus, text, then action, in the order of a person typing. The screen is closed
        // afterwards, while search leaves it open for a following open.
        ui_.nickname_field.becomeFirstResponder();
        ui_.nickname_field.setText(c.rest);
        ui_.nickname_field.sendAction();
        closeScreens();
    } else if (w == "search") {
        openNicknameScreen();
        ui_.search_bar.becomeFirstResponder();
        ui_.search_bar.setText(c.rest);
        ui_.search_bar.sendAction();
    } else if (w == "open") {
        openNicknameScreen();
        const long long row = *integer(c.args[0], 0, 1 << 30);
        const int rows = ui_.search_result_table.numberOfRowsInSection(0);
        // Rows count from 0, so a list of 3 has no row 3. Past this test the row also fits the int
        // it is cast to.
        if (row >= rows) {
            host_.complain("script:" + std::to_string(c.line) + ": no result row " +
                           std::to_string(row) + " (the list has " + std::to_string(rows) + ")");
            return End{1};
        }
        ui_.search_result_table.userDidSelectRowAtIndexPath({0, int(row)});
    } else if (w == "new-canvas") {
        openNicknameScreen();
        ui_.newCanvasButton.sendAction();
    } else if (w == "wait-sync") {
        const double seconds = c.args.empty() ? 15.0 : *number(c.args[0]);
        // Nothing blocks here; the wait is handed to the caller. The cap of a day is applied
        // before multiplying, so a huge number cannot overflow the rounding: 0.25 gives 250
        // milliseconds and 1e300 gives 86,400,000.
        return WaitSync{
            std::chrono::milliseconds(std::llround(std::min(seconds, 86400.0) * 1000.0))};
    } else if (w == "sleep") {
        return Sleep{std::chrono::milliseconds(*integer(c.args[0], 0, 24LL * 3600 * 1000))};
    } else if (w == "screenshot") {
        // The path is the rest of the line, so it may contain spaces.
        if (!host_.screenshot(c.rest)) {
            host_.complain("script:" + std::to_string(c.line) + ": cannot write " + c.rest);
            return End{1};
        }
    } else if (w == "quit") {
        return End{};
    } else if (w == "print") {
        host_.print(c.args[0] + ": " + value(c.args[0]));
    }
    return Next{};
}

}  // namespace qtui
