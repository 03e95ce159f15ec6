/*
 * Paints a requested rectangle of the canvas in layers. The base picture goes down first: refined
 * pixels where a refined view covers the rectangle, scaled pixels of the display bitmap elsewhere.
 * Previewed areas are then painted over it from the overlay's own pixels. Both bitmaps go through
 * the same scaling routine, so the overlay must share the display bitmap's row length and scale.
 * Coordinates arrive in canvas points and become bitmap pixels only inside the helpers.
 */
#include "Classes/KVCanvasDisplay.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Classes/KVPreviewOverlay.h"
#include "Classes/KVRefinedView.h"
#include "platform/graphics/Image.h"

KVCanvasDisplay::KVCanvasDisplay(const gfx::Rect& frame) : ui::View(frame) {}

void KVCanvasDisplay::drawRect(const gfx::Rect& r, ui::Painter& painter) {
    drawPicture(r, painter);
    if (previews != nullptr && previews->pixels() != nullptr) {
        for (const gfx::Rect& area : previews->areas()) {
            const float x0 = std::max(r.x, area.x), y0 = std::max(r.y, area.y);
            const float x1 = std::min(r.x + r.width, area.x + area.width);
            const float y1 = std::min(r.y + r.height, area.y + area.height);
            if (x1 > x0 && y1 > y0)
                drawScaled({x0, y0, x1 - x0, y1 - y0}, painter, previews->pixels());
        }
    }
    // The member is emptied before the call, so a callback that sets it again keeps its new value.
    if (after_next_draw) std::exchange(after_next_draw, nullptr)();
}

void KVCanvasDisplay::drawPicture(const gfx::Rect& r, ui::Painter& painter) {
    gfx::PixelRect part;
    gfx::Rect area;
    if (refined == nullptr || !refined->shown() || !refinedPartOf(r, part, area)) {
        drawScaled(r, painter, display_bitmap);
        return;
    }
    // The strips of r beside the canvas pixels that the refined ones wholly cover, scaled;
    // those partly covered lie in a strip and are drawn before the refined pixels go over.
    const float x0 = std::ceil(area.x), y0 = std::ceil(area.y);
    // A refined area that holds no whole point must not turn the strips inside out: from 10.25 to
    // 10.75, x0 is 11 and the floor gives 10, so x1 is raised to 11 and the side strips meet
    // there.
    const float x1 = std::max(x0, std::floor(area.x + area.width));
    const float y1 = std::max(y0, std::floor(area.y + area.height));
    const float rx1 = r.x + r.width, ry1 = r.y + r.height;
    const gfx::Rect strips[] = {{r.x, r.y, r.width, y0 - r.y},
                                {r.x, y1, r.width, ry1 - y1},
                                {r.x, y0, x0 - r.x, y1 - y0},
                                {x1, y0, rx1 - x1, y1 - y0}};
    for (const gfx::Rect& strip : strips)
        if (strip.width > 0.0f && strip.height > 0.0f) drawScaled(strip, painter, display_bitmap);
    const gfx::Image all = refined->image();
    painter.drawImage(gfx::Image::over(all.first, all.width, all.height, all.stride, part), area);
}

void KVCanvasDisplay::drawScaled(const gfx::Rect& r, ui::Painter& painter,
                                 const gfx::Pixel* bitmap) {
    if (bitmap == nullptr || width <= 0) return;
    const auto s = float(scale > 0 ? scale : 1);
    // The bitmap carries no height, so its rows come from the frame; a frame taller than the
    // bitmap would let reads run past its end.
    const std::int32_t rows = gfx::truncToInt(frame().height * s);
    const gfx::PixelRect area =
        gfx::PixelRect::truncated({r.x * s, r.y * s, r.width * s, r.height * s}).cutTo(width, rows);
    const gfx::Image image = gfx::Image::over(bitmap, width, rows, width, area);
    if (image.empty()) return;
    painter.drawImage(image, gfx::Rect{float(area.x) / s, float(area.y) / s, float(image.width) / s,
                                       float(image.height) / s});
}

// Needs a non-null refined, which drawPicture checks first; part and area are set only when it
// returns true.
bool KVCanvasDisplay::refinedPartOf(const gfx::Rect& r, gfx::PixelRect& part,
                                    gfx::Rect& area) const {
    const double s = refined->scale();
    const gfx::PixelRect w = refined->window();
    // Refined pixel i of the plane covers the points [i / s, (i + 1) / s).
    const double px0 = std::max(std::floor(double(r.x) * s), double(w.x));
    const double py0 = std::max(std::floor(double(r.y) * s), double(w.y));
    const double px1 = std::min(std::ceil((double(r.x) + r.width) * s), double(w.x + w.width));
    const double py1 = std::min(std::ceil((double(r.y) + r.height) * s), double(w.y + w.height));
    // Written as a negation so that NaN bounds also count as no overlap.
    if (!(px1 > px0 && py1 > py0)) return false;
    part = {std::int64_t(px0) - w.x, std::int64_t(py0) - w.y, std::int64_t(px1 - px0),
            std::int64_t(py1 - py0)};
    area = {float(px0 / s), float(py0 / s), float((px1 - px0) / s), float((py1 - py0) / s)};
    return true;
}
