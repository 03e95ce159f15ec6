// Touches as the toolkit hands them to responders: a finger at a point of the screen, the view
// it landed in, and its phase. A touch keeps its point in the coordinates of the root of the
// view hierarchy (the window), so that any view can ask where it is in its own coordinates.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/graphics/Geometry.h"

namespace ui {

class View;

class Touch {
  public:
    enum class Phase { Began, Moved, Ended, Cancelled };

    // A touch in `view` (not owned; it must outlive the touch) at `point`, root coordinates.
    Touch(View* view, gfx::Point rootPoint, Phase phase);
    // A touch at `point` in the coordinates of `view` itself.
    static Touch atPointInView(View* view, gfx::Point point, Phase phase);

    View* view() const { return view_; }
    Phase phase() const { return phase_; }
    // The touch's point in the coordinates of v; null stands for the root's.
    gfx::Point locationInView(const View* v) const;

  private:
    View* view_;
    gfx::Point rootPoint_;
    Phase phase_;
};

// The touches of one phase of an event, usually one.
class TouchSet {
  public:
    TouchSet() = default;
    TouchSet(std::initializer_list<Touch> touches) : touches_(touches) {}

    void add(const Touch& t) { touches_.push_back(t); }
    // Any one of the touches (the first), or null when the set is empty.
    const Touch* anyObject() const { return touches_.empty() ? nullptr : &touches_.front(); }
    std::size_t count() const { return touches_.size(); }
    bool empty() const { return touches_.empty(); }
    std::vector<Touch>::const_iterator begin() const { return touches_.begin(); }
    std::vector<Touch>::const_iterator end() const { return touches_.end(); }

  private:
    std::vector<Touch> touches_;
};

// The event a touch set belongs to: every touch down at that moment.
class Event {
  public:
    explicit Event(TouchSet all = {}, double timestamp = 0.0)
        : all_(std::move(all)), timestamp_(timestamp) {}
    const TouchSet& allTouches() const { return all_; }
    double timestamp() const { return timestamp_; }  // seconds, of the backend's clock

  private:
    TouchSet all_;
    double timestamp_;
};

}  // namespace ui
