/*
 * Stores the label's text, then reports a content change, even for equal text.
 */
#include "platform/ui/Label.h"

namespace ui {

void Label::setText(std::string text) {
    text_ = std::move(text);
    changed(Change::Content);
}

}  // namespace ui
