// Deep zoom: the visible part of the canvas drawn again at the screen's resolution once the
// view rests, in place of the scaled-up layers.
#include <algorithm>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/render/RenderWorkers.h"

gfx::Rect KVCanvas::visibleRect() const {
    const gfx::Rect view = bounds();
    const float x0 = std::max(0.0f, transx(view.x));
    const float y0 = std::max(0.0f, transy(view.y));
    const float x1 = std::min(float(width), transx(view.x + view.width));
    const float y1 = std::min(float(height), transy(view.y + view.height));
    if (!(x1 > x0 && y1 > y0)) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Zoomed by at most 1, the scaled layers have as many pixels a point as the screen shows.
bool KVCanvas::refineVisible() {
    readSavedHistory();
    if (on_stroke || !layers_show_history_ || !(zoom_scale > 1.0f)) return false;
    const bool shown = refined_view.refine(renderer_, zoom_scale * float(backingScale()),
                                           visibleRect(), strokes_history, RenderWorkers::shared());
    display->setNeedsDisplay();
    return shown;
}

void KVCanvas::refineAfterRest() {
    showScaledLayers();
    if (zoom_scale > 1.0f) refined_view.restThen([this] { refineVisible(); });
}

void KVCanvas::showScaledLayers() {
    if (!refined_view.shown() && !refined_view.resting()) return;
    refined_view.drop();
    display->setNeedsDisplay();
}
