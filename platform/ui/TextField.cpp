/*
 * Stores each new string first and then calls changed, so the hook reads it.
 */
#include "platform/ui/TextField.h"

namespace ui {

void TextField::setText(std::string text) {
    text_ = std::move(text);
    changed(Change::Content);
}

void TextField::setPlaceholder(std::string text) {
    placeholder_ = std::move(text);
    changed(Change::Appearance);
}

}  // namespace ui
