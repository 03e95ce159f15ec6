// One line of editable text, UTF-8. The backend writes what the user types with
// setText; the action is the end of editing by the return key, after which the controller
// usually gives up the keyboard (resignFirstResponder).
#pragma once

#include <string>

#include "platform/ui/Control.h"

namespace ui {

class TextField : public Control {
  public:
    using Control::Control;

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string text);

    bool canBecomeFirstResponder() const override { return true; }

  private:
    std::string text_;
    std::string placeholder_;
};

}  // namespace ui
