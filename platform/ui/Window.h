// The root of a view hierarchy: what the backend shows as one window of the screen. It starts
// hidden; makeKeyAndVisible shows it and makes it the window that takes the keyboard.
#pragma once

#include "platform/ui/View.h"

namespace ui {

class Window : public View {
  public:
    explicit Window(const gfx::Rect& frame = {});
    ~Window() override;

    void makeKeyAndVisible();
    bool isKeyWindow() const { return key_ == this; }

  private:
    static Window* key_;
};

}  // namespace ui
