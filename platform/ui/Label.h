// One line of text shown to the user, UTF-8, with its size, weight, colour and alignment; a
// line too long for the frame is cut short with an ellipsis by the backend.
#pragma once

#include <string>

#include "platform/graphics/Color.h"
#include "platform/ui/View.h"

namespace ui {

enum class TextAlignment { Left, Center, Right };

class Label : public View {
  public:
    using View::View;

    const std::string& text() const { return text_; }
    void setText(std::string text);

    // Points; the one typeface of the toolkit.
    float fontSize() const { return fontSize_; }
    bool isBold() const { return bold_; }
    void setFont(float size, bool bold = false);
    const gfx::Color& textColor() const { return textColor_; }
    void setTextColor(const gfx::Color& color);
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment alignment);

  private:
    std::string text_;
    float fontSize_ = 15.0f;
    bool bold_ = false;
    gfx::Color textColor_{0.0f, 0.0f, 0.0f, 1.0f};
    TextAlignment alignment_ = TextAlignment::Left;
};

}  // namespace ui
