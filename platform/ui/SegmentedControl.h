// A row of titled segments, at most one selected.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/Control.h"

namespace ui {

class SegmentedControl : public Control {
  public:
    static constexpr int kNoSegment = -1;

    explicit SegmentedControl(std::vector<std::string> titles = {}, const gfx::Rect& frame = {});

    int numberOfSegments() const { return int(titles_.size()); }
    const std::string& titleForSegmentAtIndex(int index) const;

    // kNoSegment when none is selected; an index outside the segments selects none.
    int selectedSegmentIndex() const { return selected_; }
    void setSelectedSegmentIndex(int index);

  private:
    std::vector<std::string> titles_;
    int selected_ = kNoSegment;
};

}  // namespace ui
