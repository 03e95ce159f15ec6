/*
 * Keeps one key window in a static pointer, passes scale changes to an observer and runs key
 * commands in the order they were added.
 */
#include "platform/ui/Window.h"

#include <utility>

namespace ui {

Window* Window::key_ = nullptr;

Window::Window(const gfx::Rect& frame) : View(frame) {
    setHidden(true);
}

Window::~Window() {
    if (key_ == this) key_ = nullptr;
}

void Window::setScreenScale(double pixelsPerPoint) {
    // The negated test drops NaN too; an unchanged scale is not reported.
    if (!(pixelsPerPoint > 0.0) || pixelsPerPoint == screenScale_) return;
    screenScale_ = pixelsPerPoint;
    if (screenScaleObserver_) screenScaleObserver_(screenScale_);
}

void Window::setScreenScaleObserver(std::function<void(double)> observer) {
    screenScaleObserver_ = std::move(observer);
    if (screenScaleObserver_) screenScaleObserver_(screenScale_);
}

void Window::makeKeyAndVisible() {
    key_ = this;
    setHidden(false);
}

}  // namespace ui

namespace ui {

bool Window::pressKey(const std::string& input, bool command, bool shift) const {
    for (const KeyCommand& k : keyCommands_) {
        // Shift counts just for command keys: a plain "+" matches with or without it.
        if (k.input != input || k.command != command || (command && k.shift != shift)) continue;
        // A matching command without an action still takes the key.
        if (k.action) k.action();
        return true;
    }
    return false;
}

}  // namespace ui
