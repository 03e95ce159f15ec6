/*
 * Passes input along the responder chain and keeps track of the one keyboard holder. Each default
 * handler calls the same handler on the next responder, so an event climbs until an override takes
 * it or the chain ends, where it is dropped.
 */
#include "platform/ui/Responder.h"

namespace ui {

Responder* Responder::first_ = nullptr;

Responder::~Responder() {
    // Clears the pointer so that it never dangles; no firstResponderChanged notice is sent from
    // here.
    if (first_ == this) first_ = nullptr;
}

void Responder::magnifyBy_atPoint(float factor, const gfx::Point& point) {
    if (Responder* next = nextResponder()) next->magnifyBy_atPoint(factor, point);
}

void Responder::panBy(const gfx::Point& delta) {
    if (Responder* next = nextResponder()) next->panBy(delta);
}

void Responder::tappedWithFingers(int fingers) {
    if (Responder* next = nextResponder()) next->tappedWithFingers(fingers);
}

void Responder::touchesBegan_withEvent(const TouchSet& touches, const Event* event) {
    if (Responder* next = nextResponder()) next->touchesBegan_withEvent(touches, event);
}

void Responder::touchesMoved_withEvent(const TouchSet& touches, const Event* event) {
    if (Responder* next = nextResponder()) next->touchesMoved_withEvent(touches, event);
}

void Responder::touchesEnded_withEvent(const TouchSet& touches, const Event* event) {
    if (Responder* next = nextResponder()) next->touchesEnded_withEvent(touches, event);
}

void Responder::touchesCancelled_withEvent(const TouchSet& touches, const Event* event) {
    if (Responder* next = nextResponder()) next->touchesCancelled_withEvent(touches, event);
}

bool Responder::becomeFirstResponder() {
    if (first_ == this) return true;
    // A refusal leaves the present holder in place, with no notice sent.
    if (!canBecomeFirstResponder()) return false;
    Responder* previous = first_;
    // Moved before either notice, so both responders already see the new holder when they ask
    // isFirstResponder; the old one hears first.
    first_ = this;
    if (previous != nullptr) previous->firstResponderChanged();
    firstResponderChanged();
    return true;
}

bool Responder::resignFirstResponder() {
    if (first_ != this) return true;
    first_ = nullptr;
    firstResponderChanged();
    return true;
}

}  // namespace ui
