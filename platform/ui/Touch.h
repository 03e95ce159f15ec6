// Touches as the toolkit hands them to responders: a finger at a point of the screen. A touch
// keeps its point in the coordinates of the root of the view hierarchy (the window), so that
// any view can ask where it is in its own coordinates; which phase it is in is told by the
// handler it reaches (touchesBegan_withEvent, ...).
#pragma once

#include <initializer_list>
#include <vector>

#include "platform/graphics/Geometry.h"

namespace ui {

class View;

class Touch {
  public:
    // A touch at `rootPoint`, in the root's coordinates.
    explicit Touch(gfx::Point rootPoint) : rootPoint_(rootPoint) {}
    // A touch at `point` in the coordinates of `view` itself; null stands for the root.
    static Touch atPointInView(const View* view, gfx::Point point);

    // The touch's point in the coordinates of v; null stands for the root's.
    gfx::Point locationInView(const View* v) const;

  private:
    gfx::Point rootPoint_;
};

// The touches of one phase of an event, usually one.
class TouchSet {
  public:
    TouchSet() = default;
    TouchSet(std::initializer_list<Touch> touches) : touches_(touches) {}

    // Any one of the touches (the first), or null when the set is empty.
    const Touch* anyObject() const { return touches_.empty() ? nullptr : &touches_.front(); }

  private:
    std::vector<Touch> touches_;
};

// The event a touch set belongs to, as the handlers take it; they read nothing of it.
class Event {};

}  // namespace ui
