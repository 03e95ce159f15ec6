/*
 * Links a presenting controller to its modal screen by two pointers, set and cleared as a pair,
 * and moves the screen's view into and out of the presenter's window. The observer is told while
 * the view is still in the window, both ways.
 */
#include "platform/ui/ViewController.h"

#include <utility>

#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

ViewController::TransitionObserver& observer() {
    // Built on first use, so it does not depend on the order in which static objects are set up.
    static ViewController::TransitionObserver o;
    return o;
}

// The window holding v, or null when v is in none.
Window* windowOf(View* v) {
    while (v != nullptr && v->superview() != nullptr) v = v->superview();
    // A null v, or a root that is not a Window, gives null.
    return dynamic_cast<Window*>(v);
}

}  // namespace

ViewController::~ViewController() {
    // Neighbours forget this controller so that no pointer to it dangles; the view itself stays
    // where it is.
    if (presenter_ != nullptr) presenter_->presented_ = nullptr;
    if (presented_ != nullptr) presented_->presenter_ = nullptr;
    if (view_ != nullptr) view_->viewController_ = nullptr;
}

void ViewController::setView(View* view) {
    if (view_ != nullptr) view_->viewController_ = nullptr;
    view_ = view;
    if (view_ != nullptr) view_->viewController_ = this;
}

void ViewController::presentModalViewController_animated(ViewController* controller,
                                                         bool animated) {
    if (controller == nullptr || controller == this || presented_ != nullptr ||
        controller->presenter_ != nullptr)
        return;
    presented_ = controller;
    controller->presenter_ = this;
    Window* window = windowOf(view_);
    View* screen = controller->view_;
    // A window cannot be put into itself.
    if (window != nullptr && screen != nullptr && screen != window) {
        screen->setFrame(window->bounds());
        window->addSubview(screen);
    }
    if (observer()) observer()(*controller, Transition::Present, animated);
}

void ViewController::dismissModalViewControllerAnimated(bool animated) {
    if (presented_ == nullptr) {
        // If A presents B and B presents C, a call on C goes to B, which dismisses C; a call on A
        // removes C, then B.
        if (presenter_ != nullptr) presenter_->dismissModalViewControllerAnimated(animated);
        return;
    }
    ViewController* screen = presented_;
    // What the screen presents goes with it, without an animation of its own.
    if (screen->presented_ != nullptr) screen->dismissModalViewControllerAnimated(false);
    // The links still stand during this call, and screen is used after it, so the observer must
    // leave it alive.
    if (observer()) observer()(*screen, Transition::Dismiss, animated);
    if (screen->view_ != nullptr) screen->view_->removeFromSuperview();
    presented_ = nullptr;
    screen->presenter_ = nullptr;
}

Responder* ViewController::nextResponder() const {
    return view_ != nullptr ? view_->superview() : nullptr;
}

ViewController::TransitionObserver ViewController::setTransitionObserver(
    TransitionObserver replacement) {
    return std::exchange(observer(), std::move(replacement));
}

}  // namespace ui
