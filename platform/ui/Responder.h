// An object that can take touches and the keyboard: views and view controllers. A touch
// handler it does not override passes the touches on to the next responder (a view's view
// controller, else its superview), so touches on a plain view reach the controller of the
// screen it belongs to. At most one responder in the process is the first responder, the one
// holding the keyboard.
#pragma once

#include "platform/graphics/Geometry.h"
#include "platform/ui/Object.h"

namespace ui {

class Event;
class TouchSet;

class Responder : public Object {
  public:
    // Gives up the keyboard first, if it holds it.
    ~Responder() override;

    virtual Responder* nextResponder() const { return nullptr; }

    // One call per phase of a touch sequence; the set holds the touches of that phase.
    virtual void touchesBegan_withEvent(const TouchSet& touches, const Event* event);
    virtual void touchesMoved_withEvent(const TouchSet& touches, const Event* event);
    virtual void touchesEnded_withEvent(const TouchSet& touches, const Event* event);
    virtual void touchesCancelled_withEvent(const TouchSet& touches, const Event* event);

    // A pinch, or the mouse wheel: make what is shown `factor` times larger about `point`, in
    // the window's coordinates. Passed on to the next responder unless overridden.
    virtual void magnifyBy_atPoint(float factor, const gfx::Point& point);
    // Two fingers dragging, the middle button or Space held with the button: move what is shown
    // by `delta` (window points). A tap of `fingers` fingers (two or more) at once, which moved
    // no further than a tap does. Both passed on to the next responder unless overridden.
    virtual void panBy(const gfx::Point& delta);
    virtual void tappedWithFingers(int fingers);

    // The keyboard. becomeFirstResponder fails (false) for a responder that cannot take it.
    virtual bool canBecomeFirstResponder() const { return false; }
    bool isFirstResponder() const { return first_ == this; }
    bool becomeFirstResponder();
    // Always succeeds; nothing happens when this responder does not hold the keyboard.
    bool resignFirstResponder();
    static Responder* firstResponder() { return first_; }

  protected:
    // Called after this responder took or gave up the keyboard.
    virtual void firstResponderChanged() {}

  private:
    static Responder* first_;
};

}  // namespace ui
