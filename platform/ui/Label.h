// One line of text shown to the user, UTF-8.
#pragma once

#include <string>

#include "platform/ui/View.h"

namespace ui {

class Label : public View {
  public:
    using View::View;

    const std::string& text() const { return text_; }
    void setText(std::string text);

  private:
    std::string text_;
};

}  // namespace ui
