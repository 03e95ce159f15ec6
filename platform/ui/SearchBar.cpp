/*
 * Stores the text and the placeholder, reporting the first as content and the second as
 * appearance.
 */
#include "platform/ui/SearchBar.h"

namespace ui {

void SearchBar::setText(std::string text) {
    text_ = std::move(text);
    changed(Change::Content);
}

void SearchBar::setPlaceholder(std::string text) {
    placeholder_ = std::move(text);
    changed(Change::Appearance);
}

}  // namespace ui
