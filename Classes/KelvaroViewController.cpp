// Touch forwarding from the toolkit to the canvas, and the controller's plain duties.
#include "Classes/KelvaroViewController.h"

#include "Classes/KVCanvas.h"

KVCanvas* KelvaroViewController::canvas() const {
    return dynamic_cast<KVCanvas*>(view());
}

void KelvaroViewController::forwardTouch(const ui::TouchSet& touches, Phase phase) {
    KVCanvas* c = canvas();
    if (c == nullptr || c->display_bitmap == nullptr) return;
    const ui::Touch* t = touches.anyObject();
    if (t == nullptr) return;
    const gfx::Point p = t->locationInView(c);
    const std::int32_t x = gfx::truncToInt(p.x), y = gfx::truncToInt(p.y);
    switch (phase) {
        case Phase::Pressed:
            c->touchPressedAtX_y(x, y);
            break;
        case Phase::Dragged:
            c->touchDraggedAtX_y(x, y);
            break;
        case Phase::Released:
            c->touchReleasedAtX_y(x, y);
            break;
    }
    showPenColor();
}

void KelvaroViewController::touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event*) {
    forwardTouch(touches, Phase::Pressed);
}

void KelvaroViewController::touchesMoved_withEvent(const ui::TouchSet& touches, const ui::Event*) {
    forwardTouch(touches, Phase::Dragged);
}

void KelvaroViewController::touchesEnded_withEvent(const ui::TouchSet& touches, const ui::Event*) {
    forwardTouch(touches, Phase::Released);
}

void KelvaroViewController::touchesCancelled_withEvent(const ui::TouchSet& touches,
                                                       const ui::Event*) {
    forwardTouch(touches, Phase::Released);
}

void KelvaroViewController::viewDidUnload() {}

void KelvaroViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}
