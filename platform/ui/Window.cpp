#include "platform/ui/Window.h"

namespace ui {

Window* Window::key_ = nullptr;

Window::Window(const gfx::Rect& frame) : View(frame) {
    setHidden(true);
}

Window::~Window() {
    if (key_ == this) key_ = nullptr;
}

void Window::makeKeyAndVisible() {
    key_ = this;
    setHidden(false);
}

}  // namespace ui
