// The controller of one screen: its view (not owned; the interface layout owns both) and the
// modal screens it presents. Presenting puts the presented controller's view over the whole
// window that holds this controller's view; dismissing takes it, and whatever it presented in
// turn, away again; a controller whose view is in no window only keeps the state. A process-wide
// transition observer (the backend) hears of every presentation and dismissal, to animate them.
#pragma once

#include <functional>

#include "platform/ui/Responder.h"

namespace ui {

class View;

class ViewController : public Responder {
  public:
    enum class Transition { Present, Dismiss };
    // Called after a presented view has been put into its window, and before a dismissed one
    // leaves it.
    using TransitionObserver =
        std::function<void(ViewController& presented, Transition transition, bool animated)>;

    ViewController() = default;
    ~ViewController() override;

    View* view() const { return view_; }
    // The view becomes this controller's: its next responder is this controller.
    void setView(View* view);

    // The screen this controller presents, and the one that presented it; null when none.
    ViewController* modalViewController() const { return presented_; }
    ViewController* parentViewController() const { return presenter_; }

    // Does nothing while this controller already presents a screen, or for a controller that
    // is presented elsewhere already, or for this controller itself.
    void presentModalViewController_animated(ViewController* controller, bool animated);
    // Dismisses the screen this controller presents; a controller that presents nothing but
    // was presented asks its presenter to dismiss it.
    void dismissModalViewControllerAnimated(bool animated);

    virtual void viewDidUnload() {}
    virtual void didReceiveMemoryWarning() {}

    // The view's superview, as the responder chain goes on from a view to its controller.
    Responder* nextResponder() const override;

    static TransitionObserver setTransitionObserver(TransitionObserver observer);

  private:
    friend class View;
    View* view_ = nullptr;
    ViewController* presented_ = nullptr;
    ViewController* presenter_ = nullptr;
};

}  // namespace ui
