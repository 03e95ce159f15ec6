// The view transform between the canvas view's coordinates and canvas coordinates, and the
// status line.
#include <cmath>
#include <string>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/KelvaroViewController.h"
#include "platform/graphics/AffineTransform.h"
#include "platform/ui/Label.h"
#include "platform/ui/Slider.h"

float KVCanvas::transx(float vx) const {
    return (vx - shift_x) / zoom_scale;
}

float KVCanvas::transy(float vy) const {
    return (vy - shift_y) / zoom_scale;
}

void KVCanvas::updateZoomScale_atPivotX_y(float s, float px, float py) {
    shift_x = (1.0f - s) * px;
    shift_y = (1.0f - s) * py;
    zoom_scale = s;
}

// The display view's transform acts about its centre h; built as the toolkit builds it, it
// maps a display point u to s·u + shift in the canvas view: T(q) = s·(q + h) − h + shift.
void KVCanvas::applyZoomScaleAndShiftXY() {
    const float s = zoom_scale;
    const auto hw = float(width / 2);
    const auto hh = float(height / 2);
    gfx::AffineTransform t = gfx::makeTranslation(shift_x, shift_y);
    t = gfx::translate(t, -hw, -hh);
    t = gfx::scale(t, s, s);
    t = gfx::translate(t, hw, hh);
    display->setTransform(t);
    refineAfterRest();
}

void KVCanvas::setZoomScale(float s) {
    updateZoomScale_atPivotX_y(s, float(last_x), float(last_y));
    applyZoomScaleAndShiftXY();
}

void KVCanvas::setProgressZoomSlider() {
    if (zoom_slider != nullptr) zoom_slider->setValue(float(std::log(double(zoom_scale)) * 40.0));
}

void KVCanvas::changedProgressZoomSlider(ui::Object*) {
    if (zoom_slider == nullptr) return;
    const float v = zoom_slider->value();
    setZoomScale(float(std::exp(double(v / 40.0f))));
}

void KVCanvas::setDrawMode(ui::Object*) {
    const int m = drawMode();
    if (zoom_slider == nullptr) return;
    if (m == 2) {
        setProgressZoomSlider();
        zoom_slider->setHidden(false);
    } else {
        zoom_slider->setHidden(true);
    }
}

// The whole id is the label's tooltip: the line names the canvas as a person reads it.
void KVCanvas::setInfoLabel() {
    if (info_label == nullptr) return;
    const std::string text = KelvaroViewController::statusText(layer_index, canvas_id);
    if (info_label->text() != text) info_label->setText(text);
    if (info_label->toolTip() != canvas_id) info_label->setToolTip(canvas_id);
}
