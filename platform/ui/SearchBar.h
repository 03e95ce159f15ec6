// A text field for a search, UTF-8; its action is the search being asked for (the search key).
#pragma once

#include <string>

#include "platform/ui/Control.h"

namespace ui {

class SearchBar : public Control {
  public:
    using Control::Control;

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string text);

  private:
    std::string text_;
    std::string placeholder_;
};

}  // namespace ui
