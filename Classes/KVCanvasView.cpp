// The view transform between the canvas view's coordinates and canvas coordinates, and the
// status line.
#include <string>

#include "Classes/KVCanvas.h"

float KVCanvas::transx(float vx) const {
    return (vx - shift_x) / zoom_scale;
}

float KVCanvas::transy(float vy) const {
    return (vy - shift_y) / zoom_scale;
}

// Shows the display view zoomed by zoom_scale and shifted by (shift_x, shift_y).
void KVCanvas::applyZoomScaleAndShiftXY() {}

void KVCanvas::setInfoLabel() {
    if (info_label == nullptr) return;
    info_label->setText("layer:" + std::to_string(layer_index) + " " + canvas_id);
}
