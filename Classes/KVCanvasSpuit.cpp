// The eyedropper: picking the pen colour from the picture.
#include <algorithm>

#include "Classes/KVCanvas.h"
#include "platform/ui/SegmentedControl.h"

void KVCanvas::spuitAtX_y(std::int32_t x, std::int32_t y) {
    const float fx = transx(float(x)), fy = transy(float(y));
    const std::int32_t cx = gfx::truncToInt(fx);
    const std::int32_t cy = gfx::truncToInt(fy);
    // A touch beside the picture picks nothing: pen and view stay as they are.
    if (cx < 0 || cy < 0 || cx >= width || cy >= height) return;
    // What the painter sees: the refined pixel where a refined view is shown, else the display
    // pixel under the touch at the backing scale.
    const gfx::Pixel* seen = refined_view.pixelAt(transx(float(x)), transy(float(y)));
    if (seen == nullptr) {
        const float s = renderer_.scale();
        const std::int32_t px = std::min(gfx::truncToInt(fx * s), renderer_.width() - 1);
        const std::int32_t py = std::min(gfx::truncToInt(fy * s), renderer_.height() - 1);
        seen = &display_bitmap[std::size_t(py) * std::size_t(renderer_.width()) + std::size_t(px)];
    }
    const std::uint32_t p = *seen;
    const std::uint32_t r = (p >> 8) & 0xFFu;
    const std::uint32_t g = (p >> 16) & 0xFFu;
    const std::uint32_t b = p >> 24;
    const gfx::Color color =
        gfx::Color::fromRGB(float(r / 255.0), float(g / 255.0), float(b / 255.0), 1.0f);
    if (spuit_view != nullptr) {
        // One own height above the finger, so that the finger does not hide it; below the
        // finger where above would leave the canvas view, and never beside it.
        const gfx::Rect b = spuit_view->bounds();
        const float h = b.height, w = b.width;
        std::int32_t top = gfx::truncToInt(float(y) - h);
        if (float(top) - h / 2.0f < 0.0f) top = gfx::truncToInt(float(y) + h);
        float left = float(x);
        const float room = bounds().width;
        if (room >= w) left = std::min(std::max(left, w / 2.0f), room - w / 2.0f);
        spuit_view->setBackgroundColor(color);
        spuit_view->setCenter(gfx::Point{left, float(top)});
        spuit_view->setHidden(false);
    }
    pen_properties.color = penColorWord(color.red, color.green, color.blue);
}

void KVCanvas::spuitEnded() {
    if (spuit_view != nullptr) spuit_view->setHidden(true);
    if (draw_mode_button != nullptr) draw_mode_button->setSelectedSegmentIndex(0);
}
