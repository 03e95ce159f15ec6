#include "Classes/KVCanvasDisplay.h"

#include "platform/graphics/Image.h"

KVCanvasDisplay::KVCanvasDisplay(const gfx::Rect& frame) : ui::View(frame) {}

void KVCanvasDisplay::drawRect(const gfx::Rect& r, ui::Painter& painter) {
    if (display_bitmap == nullptr || width <= 0) return;
    const auto s = float(scale > 0 ? scale : 1);
    const std::int32_t rows = gfx::truncToInt(frame().height * s);
    const gfx::PixelRect area =
        gfx::PixelRect::truncated({r.x * s, r.y * s, r.width * s, r.height * s}).cutTo(width, rows);
    const gfx::Image image = gfx::Image::over(display_bitmap, width, rows, width, area);
    if (image.empty()) return;
    painter.drawImage(image, gfx::Rect{float(area.x) / s, float(area.y) / s, float(image.width) / s,
                                       float(image.height) / s});
}
