#include "platform/ui/Label.h"

namespace ui {

void Label::setText(std::string text) {
    text_ = std::move(text);
    changed(Change::Content);
}

void Label::setFont(float size, bool bold) {
    fontSize_ = size;
    bold_ = bold;
    changed(Change::Appearance);
}

void Label::setTextColor(const gfx::Color& color) {
    textColor_ = color;
    changed(Change::Appearance);
}

void Label::setTextAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    changed(Change::Appearance);
}

}  // namespace ui
