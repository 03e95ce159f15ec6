// The view that shows the canvas's composed picture. It owns no pixels: display_bitmap points
// at the canvas's display bitmap, which the canvas keeps alive as long as this view. Its frame
// is the canvas (0, 0, width, height), so its own coordinates are canvas pixels; zoom and pan
// come on top as its transform, applied by the backend when it draws.
#pragma once

#include <cstdint>

#include "platform/graphics/Pixel.h"
#include "platform/ui/Painter.h"
#include "platform/ui/View.h"

class KVCanvasDisplay : public ui::View {
  public:
    std::int32_t width = 0;                      // row length of display_bitmap, pixels
    const gfx::Pixel* display_bitmap = nullptr;  // not owned

    // initWithFrame:
    explicit KVCanvasDisplay(const gfx::Rect& frame);

    // Draws area r of display_bitmap into r, pixel for pixel, read in place. The bitmap has
    // the view's height in rows; r is cut to it, and nothing is drawn without a bitmap.
    void drawRect(const gfx::Rect& r, ui::Painter& painter) override;
};
