/*
 * Holds the titles and the selection, checking indexes on the way in and out.
 */
#include "platform/ui/SegmentedControl.h"

namespace ui {

SegmentedControl::SegmentedControl(std::vector<std::string> titles, const gfx::Rect& frame)
    : Control(frame), titles_(std::move(titles)) {}

const std::string& SegmentedControl::titleForSegmentAtIndex(int index) const {
    // Static, so the reference returned for a bad index stays valid after the call.
    static const std::string none;
    return index >= 0 && index < numberOfSegments() ? titles_[std::size_t(index)] : none;
}

void SegmentedControl::setSelectedSegmentIndex(int index) {
    // With three titles, 2 is kept, while 3 or -5 becomes kNoSegment.
    selected_ = index >= 0 && index < numberOfSegments() ? index : kNoSegment;
    changed(Change::Content);
}

}  // namespace ui
