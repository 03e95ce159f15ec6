// The root of a view hierarchy: what the backend shows as one window of the screen. It starts
// hidden; makeKeyAndVisible shows it and makes it the window that takes the keyboard.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace ui {

// A key the window answers wherever the keyboard is, unless a text field that holds it takes
// the key itself (typing, its own undo). `input` is one printable character ("z", "+"), or
// Escape or Return; `command` adds the platform's command modifier (Ctrl), and `shift` the
// Shift key to a command key (Ctrl+Shift+Z is not Ctrl+Z). Without the command modifier Shift
// is part of the character typed ("+") and is not matched.
struct KeyCommand {
    static constexpr const char* Escape = "\x1b";
    static constexpr const char* Return = "\r";

    std::string input;
    bool command = false;
    std::function<void()> action;
    bool shift = false;
};

class Window : public View {
  public:
    explicit Window(const gfx::Rect& frame = {});
    ~Window() override;

    void makeKeyAndVisible();
    bool isKeyWindow() const { return key_ == this; }

    // Added before the backend binds the window; in the order given.
    void addKeyCommand(KeyCommand command) { keyCommands_.push_back(std::move(command)); }
    // Runs the first command for that key, as the backend does; false when there is none.
    bool pressKey(const std::string& input, bool command = false, bool shift = false) const;

    // Screen pixels a point of this window as the backend shows it now: the window's scale
    // times the screen's pixel ratio; 1 until the backend says. The observer hears each change
    // (and the value at once when it is set).
    double screenScale() const { return screenScale_; }
    void setScreenScale(double pixelsPerPoint);
    void setScreenScaleObserver(std::function<void(double)> observer);

  private:
    static Window* key_;
    double screenScale_ = 1.0;
    std::function<void(double)> screenScaleObserver_;
    std::vector<KeyCommand> keyCommands_;
};

}  // namespace ui
