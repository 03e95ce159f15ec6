/*
 * Keeps a button's title and prominence; each setter stores first and then reports, a title as
 * content, prominence as appearance.
 */
#include "platform/ui/Button.h"

namespace ui {

Button::Button(Type type, const gfx::Rect& frame) : Control(frame), type_(type) {}

void Button::setTitle(std::string title) {
    title_ = std::move(title);
    changed(Change::Content);
}

void Button::setProminent(bool prominent) {
    prominent_ = prominent;
    changed(Change::Appearance);
}

}  // namespace ui
