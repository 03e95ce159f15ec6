#include "platform/ui/SegmentedControl.h"

namespace ui {

SegmentedControl::SegmentedControl(std::vector<std::string> titles, const gfx::Rect& frame)
    : Control(frame), titles_(std::move(titles)) {}

const std::string& SegmentedControl::titleForSegmentAtIndex(int index) const {
    static const std::string none;
    return index >= 0 && index < numberOfSegments() ? titles_[std::size_t(index)] : none;
}

void SegmentedControl::setTitle_forSegmentAtIndex(const std::string& title, int index) {
    if (index < 0 || index >= numberOfSegments()) return;
    titles_[std::size_t(index)] = title;
    changed(Change::Content);
}

void SegmentedControl::setSelectedSegmentIndex(int index) {
    selected_ = index >= 0 && index < numberOfSegments() ? index : kNoSegment;
    changed(Change::Content);
}

}  // namespace ui
