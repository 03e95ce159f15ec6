/*
 * Plays a checked script by working the interface's own controls: it sets their values, fires
 * their actions and hands touches to the view controller. Each call of step runs one command and
 * returns what its caller should do next: go on, sleep, wait for a condition or end. Most waits
 * note what they want in a member, which conditionMet tests and waitEnded reports and clears, so
 * waitEnded must be called before the next step. Arguments are converted without testing the
 * result, because parsing has already refused bad ones.
 */
#include "app/ScriptRunner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/MainInterface.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/Color.h"

namespace app {

ScriptRunner::ScriptRunner(Script script, MainInterface& interface, Console& console)
    : script_(std::move(script)), ui_(interface), console_(console) {}

namespace {

std::int64_t nowMilliseconds() {
    return std::int64_t(foundation::Clock::current().secondsSince1970() * 1000.0);
}

}  // namespace

// A finished stroke is filed under the millisecond its finger was lifted, so two lifts within
// one millisecond would leave one stroke: a lift waits for the clock to move on, as it always
// has for a person.
ScriptRunner::Step ScriptRunner::step() {
    if (next_ >= script_.commands().size()) return End{};
    const ScriptCommand& command = script_.commands()[next_];
    const bool lift = command.word == "release";
    // Returns before next_ moves on, so the same release is tried again at the next step. If the
    // clock is set back, this repeats until it has passed the last lift.
    if (lift && nowMilliseconds() <= lastLift_) return Sleep{std::chrono::milliseconds(1)};
    // Moved on before the command runs, so that a command that returns a sleep or a wait is not
    // run a second time afterwards.
    ++next_;
    const Step step = run(command);
    // Read after the command has run, so that it is not earlier than the millisecond the stroke
    // was filed under.
    if (lift) lastLift_ = nowMilliseconds();
    return step;
}

bool ScriptRunner::conditionMet() const {
    if (loadWaited_) return !ui_.viewController.isLoading();
    // Only the start of the status must match, so the changing part at its end can be left out of
    // the script.
    if (linkWanted_) return ui_.viewController.syncStatus().rfind(*linkWanted_, 0) == 0;
    if (previewPointsWanted_) {
        // One stroke must hold enough points by itself; the points of several strokes are not
        // added together.
        for (const KVPreviewOverlay::Shown& s : ui_.canvas().preview_overlay.shown())
            if (s.stroke.points_x.size() >= *previewPointsWanted_) return true;
        return false;
    }
    if (strokesWanted_) return ui_.canvas().strokeCount() >= *strokesWanted_;
    // A wait for the sync sets no member, so it is the case left when the others are clear. A
    // member left set by an earlier wait would be tested in its place.
    return ui_.canvas().sync_agent.isIdle() && foundation::RunLoop::main().isQuiet();
}

void ScriptRunner::waitEnded(bool met) {
    // Silent when the load came, so that a script reads as it did when loads blocked.
    if (std::exchange(loadWaited_, false)) {
        if (!met) console_.print("load: timeout");
        return;
    }
    if (linkWanted_) {
        linkWanted_.reset();
        console_.print(std::string(met ? "link: " : "link: timeout ") +
                       ui_.viewController.syncStatus());
        return;
    }
    if (previewPointsWanted_) {
        previewPointsWanted_.reset();
        console_.print(met ? "preview: " + value("previews") : "preview: timeout");
        return;
    }
    // With no count wanted, the wait that ended was the one for the sync.
    if (!strokesWanted_) {
        console_.print(met ? "sync: done" : "sync: timeout");
        return;
    }
    strokesWanted_.reset();
    // The count is read now and may be above the one asked for: a wait for 3 strokes can report 5.
    const std::string held = std::to_string(ui_.canvas().strokeCount());
    console_.print(met ? "strokes: " + held : "strokes: timeout " + held);
}

namespace {

std::chrono::milliseconds waitLimit(const std::vector<std::string>& args, std::size_t at) {
    const double seconds = args.size() > at ? *scriptNumber(args[at]) : 15.0;
    // The limit of one day is applied before the multiplication, so that a huge number such as
    // 1e300 still fits the integer. For example, 1.5 becomes 1500 milliseconds.
    return std::chrono::milliseconds(std::llround(std::min(seconds, 86400.0) * 1000.0));
}

}  // namespace

// A screen left open (the nickname screen after a search) is closed as a person would close
// it before going back to the canvas or the toolbar.
void ScriptRunner::closeScreens() {
    // Each test reads the state afresh, because closing one screen can uncover another. The picker
    // lies over the pen dialog and so is closed before it.
    KelvaroViewController& vc = ui_.viewController;
    if (vc.isWelcoming()) ui_.welcomeStartButton.sendAction();
    if (ui_.penpropviewcontroller.modalViewController() != nullptr) ui_.pickerBar.left.sendAction();
    if (vc.modalViewController() == &ui_.penpropviewcontroller) ui_.penBar.left.sendAction();
    if (vc.modalViewController() == &ui_.nicknameviewcontroller) ui_.nicknameBar.left.sendAction();
}

void ScriptRunner::openNicknameScreen() {
    // A nickname screen already open is kept, so that an open command after a search picks from
    // the results that search left there.
    if (ui_.viewController.modalViewController() == &ui_.nicknameviewcontroller) return;
    closeScreens();
    ui_.canvas_button.sendAction();
}

// The point is in the canvas's coordinates, but the touch goes to the view controller's handlers.
// Coordinates are not limited to the canvas, so a script can drag past its edge.
void ScriptRunner::touch(const ScriptCommand& c) {
    closeScreens();
    const gfx::Point p{float(*scriptNumber(c.args[0])), float(*scriptNumber(c.args[1]))};
    KelvaroViewController& vc = ui_.viewController;
    KVCanvas& canvas = ui_.canvas();
    if (c.word == "press") {
        vc.touchesBegan_withEvent({ui::Touch::atPointInView(&canvas, p)}, nullptr);
    } else if (c.word == "drag") {
        vc.touchesMoved_withEvent({ui::Touch::atPointInView(&canvas, p)}, nullptr);
    } else {
        vc.touchesEnded_withEvent({ui::Touch::atPointInView(&canvas, p)}, nullptr);
    }
}

namespace {

// A segment tapped: the action fires only when the selection changes, as on the screen.
void tapSegment(ui::SegmentedControl& control, int index) {
    if (control.selectedSegmentIndex() == index) return;
    control.setSelectedSegmentIndex(index);
    control.sendAction();
}

// Fires the action even when the value stays the same, unlike tapSegment.
void moveSlider(ui::Slider& slider, float value) {
    slider.setValue(value);
    slider.sendAction();
}

}  // namespace

// The colour is found on the picker: the hue slider set to its hue, then a touch on the field
// where its saturation and brightness are. Each component aims at the middle of its byte, so
// that the picker's truncation gives the byte back exactly.
void ScriptRunner::pickColor(std::uint32_t rgb) {
    // Opens the picker from the pen dialog, which must already be showing.
    ui_.pendlgcolbox.sendAction();
    float c[3];
    for (int i = 0; i < 3; ++i) {
        // The shift is 16, 8 and 0 in turn, which takes red, green and blue.
        const unsigned byte = (rgb >> (16 - 8 * i)) & 0xFFu;
        // Byte 128 becomes 128.5 / 255, and multiplying by 255 and truncating gives 128 again.
        // Byte 255 would come out above 1 that way, so it is set to exactly 1.
        c[i] = byte == 255 ? 1.0f : (float(byte) + 0.5f) / 255.0f;
    }
    const gfx::HSB hsb = gfx::Color::fromRGB(c[0], c[1], c[2], 1.0f).toHSB();
    moveSlider(ui_.hue_slider, hsb.hue);
    SatBriBox& field = ui_.satBriBox;
    const gfx::Rect b = field.bounds();
    // Saturation grows to the right, while brightness grows upwards against the view's y. In a
    // field 200 points square, saturation 0.25 and brightness 0.75 give the point (50, 50).
    const gfx::Point at{hsb.saturation * b.width, b.height - hsb.brightness * b.height};
    field.touchesBegan_withEvent({ui::Touch::atPointInView(&field, at)}, nullptr);
    field.touchesEnded_withEvent({ui::Touch::atPointInView(&field, at)}, nullptr);
    ui_.pickerBar.right.sendAction();
}

// Works through the items in the order written, on the dialog's own controls, and fires the bar's
// right button once at the end. When a key is given twice, the later value is set last.
void ScriptRunner::pen(const ScriptCommand& c) {
    closeScreens();
    ui_.pen_button.sendAction();
    for (const std::string& item : c.args) {
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq), val = item.substr(eq + 1);
        // The two names must be handled before the last colour case, where scriptColor would give
        // no value for them to dereference.
        if (key == "color" && val == "black") {
            tapSegment(ui_.pen_color_btns, 0);
        } else if (key == "color" && val == "white") {
            tapSegment(ui_.pen_color_btns, 1);
        } else if (key == "color") {
            pickColor(*scriptColor(val));
        } else if (key == "width") {
            moveSlider(ui_.pen_width_slider, float(*scriptInteger(val, 1, 25)));
        } else if (key == "density") {
            moveSlider(ui_.pen_density_slider, float(*scriptInteger(val, 0, 255)));
        } else if (key == "layer") {
            tapSegment(ui_.layer_btns, int(*scriptInteger(val, 0, 2)));
        }
    }
    ui_.penBar.right.sendAction();
}

std::string ScriptRunner::value(const std::string& name) const {
    const KVCanvas& canvas = ui_.canvas();
    if (name == "canvas_id") return canvas.canvas_id;
    if (name == "user_id") return canvas.user_id;
    if (name == "nickname") return canvas.user_nickname;
    if (name == "strokes") return std::to_string(canvas.strokeCount());
    if (name == "queue") return std::to_string(canvas.sync_agent.queuedCount());
    if (name == "info") return ui_.info_label.text();
    if (name == "sync") {
        // As the indicator shows it now, not as it showed at the last refresh.
        ui_.viewController.refreshStatus();
        return ui_.sync_label.text();
    }
    if (name == "presence") return ui_.viewController.presenceList();
    if (name == "previews") {
        // Each stroke in progress shown: its tag and how many points it holds.
        std::string out;
        for (const KVPreviewOverlay::Shown& s : canvas.preview_overlay.shown())
            out +=
                (out.empty() ? "" : " ") + s.tag + "/" + std::to_string(s.stroke.points_x.size());
        // Strokes in progress may have gone by the time they are printed, and "none" keeps the
        // line from ending blank.
        return out.empty() ? "none" : out;
    }
    if (name == "backing") return std::to_string(canvas.backingScale());
    if (name == "live") return canvas.liveState().live ? "yes" : "no";
    if (name == "watchers") {
        const auto watchers = canvas.liveState().watchers;
        // A missing count is printed as "unknown", which keeps it apart from a count of 0.
        return watchers ? std::to_string(*watchers) : "unknown";
    }
    // Reached for "pen", and for any name without a branch above.
    return canvas.pen_properties.toString();
}

ScriptRunner::Step ScriptRunner::run(const ScriptCommand& c) {
    const std::string& w = c.word;
    if (w == "press" || w == "drag" || w == "release") {
        touch(c);
    } else if (w == "mode") {
        closeScreens();
        // The indexes follow the order of the control's labels: Pen, Spuit, Zoom.
        tapSegment(ui_.draw_mode_button, c.args[0] == "pen" ? 0 : c.args[0] == "spuit" ? 1 : 2);
    } else if (w == "show") {
        closeScreens();
        if (c.args[0] == "canvas") {
            ui_.canvas_button.sendAction();
        } else {
            ui_.pen_button.sendAction();
            // The picker is opened from the colour box of the pen dialog, so that dialog has to be
            // opened first.
            if (c.args[0] == "picker") ui_.pendlgcolbox.sendAction();
        }
    } else if (w == "zoom") {
        closeScreens();
        // This is the slider's value and not a scale: at 40·ln(scale), about 27.7 doubles the
        // size.
        moveSlider(ui_.zoom_slider, float(*scriptNumber(c.args[0])));
    } else if (w == "undo" || w == "redo") {
        closeScreens();
        (w == "undo" ? ui_.undo_button : ui_.redo_button).sendAction();
    } else if (w == "pen") {
        pen(c);
    } else if (w == "welcome") {
        if (ui_.viewController.isWelcoming()) {
            if (!c.rest.empty()) ui_.welcome_field.setText(c.rest);
            ui_.welcomeStartButton.sendAction();
        }
    } else if (w == "nickname") {
        openNicknameScreen();
        ui_.nickname_field.becomeFirstResponder();
        ui_.nickname_field.setText(c.rest);
        ui_.nickname_field.sendAction();
        // The nickname screen is closed again here, while a search leaves it open so that its
        // results can be picked.
        closeScreens();
    } else if (w == "search") {
        openNicknameScreen();
        ui_.search_bar.becomeFirstResponder();
        ui_.search_bar.setText(c.rest);
        ui_.search_bar.sendAction();
    } else if (w == "open") {
        openNicknameScreen();
        const long long row = *scriptInteger(c.args[0], 0, 1 << 30);
        const int rows = int(ui_.viewController.canvas_list.size());
        // The number of rows is known only while the script runs, so parsing cannot check it. With
        // an empty list even row 0 ends the script with 1.
        if (row >= rows) {
            console_.complain("script:" + std::to_string(c.line) + ": no result row " +
                              std::to_string(row) + " (the list has " + std::to_string(rows) + ")");
            return End{1};
        }
        ui_.search_result_table.userDidSelectRowAtIndexPath({0, int(row)});
    } else if (w == "new-canvas") {
        openNicknameScreen();
        ui_.newCanvasButton.sendAction();
    } else if (w == "wait-sync") {
        return WaitUntil{waitLimit(c.args, 0)};
    } else if (w == "wait-load") {
        loadWaited_ = true;
        return WaitUntil{waitLimit(c.args, 0)};
    } else if (w == "wait-link") {
        // The text is the rest of the line after the seconds, its own blanks kept.
        const std::size_t seconds = c.rest.find(c.args[0]) + c.args[0].size();
        // For "5  on line" the seconds end at index 1 and the wanted text is "on line". Blanks at
        // the end of the line are kept and must match too.
        linkWanted_ = c.rest.substr(c.rest.find_first_not_of(" \t", seconds));
        return WaitUntil{waitLimit(c.args, 0)};
    } else if (w == "wait-preview") {
        previewPointsWanted_ = std::size_t(*scriptInteger(c.args[0], 1, 1LL << 40));
        return WaitUntil{waitLimit(c.args, 1)};
    } else if (w == "pixel") {
        const gfx::Pixel p =
            ui_.canvas().shownPixelAt(std::int32_t(*scriptInteger(c.args[0], 0, 1 << 20)),
                                      std::int32_t(*scriptInteger(c.args[1], 0, 1 << 20)));
        // Six digits and the closing null fit easily. The digits have the same form as the pen
        // command's color= value, so a printed colour can be used there.
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x", gfx::redOf(p), gfx::greenOf(p),
                      gfx::blueOf(p));
        console_.print("pixel " + c.args[0] + " " + c.args[1] + ": " + hex);
    } else if (w == "wait-strokes") {
        strokesWanted_ = std::size_t(*scriptInteger(c.args[0], 0, 1LL << 40));
        return WaitUntil{waitLimit(c.args, 1)};
    } else if (w == "sleep") {
        return Sleep{std::chrono::milliseconds(*scriptInteger(c.args[0], 0, 24LL * 3600 * 1000))};
    } else if (w == "screenshot") {
        if (!console_.screenshot(c.rest)) {
            console_.complain("script:" + std::to_string(c.line) + ": cannot write " + c.rest);
            return End{1};
        }
    } else if (w == "export") {
        const ExportTarget target = exportTarget(c);
        // Uses the path without its scale, while a screenshot above takes the whole rest of the
        // line as its file.
        if (!ui_.viewController.writePicture(target.path, target.scale)) {
            console_.complain("script:" + std::to_string(c.line) + ": cannot write " + target.path);
            return End{1};
        }
    } else if (w == "quit") {
        // Ends as running past the last command does, without the 1 that a failed command returns.
        return End{};
    } else if (w == "print") {
        console_.print(c.args[0] + ": " + value(c.args[0]));
    }
    return Next{};
}

}  // namespace app
