// Touch forwarding from the toolkit to the canvas, and the controller's plain duties.
#include "Classes/KelvaroViewController.h"

#include <algorithm>
#include <cmath>

#include "Classes/KVCanvas.h"

KVCanvas* KelvaroViewController::canvas() const {
    // Null both when there is no view and when the view is of another class, so callers test the
    // result before using it.
    return dynamic_cast<KVCanvas*>(view());
}

// Shared by the began, moved and ended callbacks and by a cancel that is not dropped. An early
// return leaves the pen button as it was too.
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

// A stroke that is no more than its press (a second finger came at once: a pinch) is dropped,
// so that a pinch leaves no dot; a longer one ends as lifted.
void KelvaroViewController::touchesCancelled_withEvent(const ui::TouchSet& touches,
                                                       const ui::Event*) {
    KVCanvas* c = canvas();
    // One entry in x_array means that only the press was recorded. Clearing on_stroke and
    // returning keeps touchReleasedAtX_y from being called for it.
    if (c != nullptr && c->on_stroke && c->x_array.size() == 1) {
        c->on_stroke = false;
        return;
    }
    forwardTouch(touches, Phase::Released);
}

void KelvaroViewController::magnifyBy_atPoint(float factor, const gfx::Point& point) {
    KVCanvas* c = canvas();
    if (c == nullptr || c->display_bitmap == nullptr) return;
    zoomBy(factor, c->convertPoint_fromView(point, nullptr));
}

// The canvas point under `inCanvasView` stays under it.
void KelvaroViewController::zoomBy(float factor, const gfx::Point& inCanvasView) {
    KVCanvas* c = canvas();
    // The negated comparison also refuses NaN; infinity needs the second test.
    if (c == nullptr || !(factor > 0.0f) || !std::isfinite(factor)) return;
    // Without a slider the scale stays between about 0.135 and 20.1, the same as slider ends of
    // -80 and 120.
    float low = std::exp(-2.0f), high = std::exp(3.0f);
    if (c->zoom_slider != nullptr) {
        // The slider is logarithmic: its value is 40 times the natural logarithm of the scale, so
        // 0 stands for scale 1 and 40 for about 2.72.
        low = float(std::exp(c->zoom_slider->minimumValue() / 40.0));
        high = float(std::exp(c->zoom_slider->maximumValue() / 40.0));
    }
    const float s = c->zoom_scale;
    const float next = std::min(std::max(s * factor, low), high);
    // Taken before zoom_scale and the shifts change, because the fixed point must be found under
    // the old mapping. From scale 1 and shift 0, doubling about x 100 gives cx 100 and shift 100 -
    // 2 * 100 = -100, and 2 * 100 - 100 is 100 again.
    const float cx = c->transx(inCanvasView.x), cy = c->transy(inCanvasView.y);
    c->zoom_scale = next;
    c->shift_x = inCanvasView.x - next * cx;
    c->shift_y = inCanvasView.y - next * cy;
    c->applyZoomScaleAndShiftXY();
    if (c->zoom_slider != nullptr) c->setProgressZoomSlider();
}

void KelvaroViewController::panBy(const gfx::Point& delta) {
    KVCanvas* c = canvas();
    // The shifts accumulate, so a single NaN or infinite delta would spoil every later pan.
    if (c == nullptr || c->display_bitmap == nullptr || !std::isfinite(delta.x) ||
        !std::isfinite(delta.y))
        return;
    c->shift_x += delta.x;
    c->shift_y += delta.y;
    c->applyZoomScaleAndShiftXY();
}

void KelvaroViewController::tappedWithFingers(int fingers) {
    KVCanvas* c = canvas();
    if (c == nullptr || c->display_bitmap == nullptr) return;
    if (fingers == 2) c->undoOneStroke(nullptr);
    if (fingers == 3) c->redoOneStroke(nullptr);
}

// Whole and centred: at scale 1 where the view is as large as the picture, smaller where the
// view is smaller (a phone on its side).
void KelvaroViewController::resetZoom() {
    KVCanvas* c = canvas();
    if (c == nullptr || c->width <= 0 || c->height <= 0) return;
    const gfx::Rect b = c->bounds();
    // The smaller ratio fits both sides, and the 1 prevents enlarging. A 320 by 480 picture in a
    // 480 by 320 view gets scale 0.667, shift_x about 133 and shift_y 0.
    const float s = std::min({1.0f, b.width / float(c->width), b.height / float(c->height)});
    // A view with no area yet would give scale 0, which would collapse the picture, so 1 is used
    // instead.
    c->zoom_scale = s > 0.0f ? s : 1.0f;
    c->shift_x = (b.width - c->zoom_scale * float(c->width)) / 2.0f;
    c->shift_y = (b.height - c->zoom_scale * float(c->height)) / 2.0f;
    c->applyZoomScaleAndShiftXY();
    if (c->zoom_slider != nullptr) c->setProgressZoomSlider();
}

void KelvaroViewController::viewDidUnload() {}

void KelvaroViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}
