// The view that shows the canvas's composed picture. It owns no pixels: display_bitmap points
// at the canvas's display bitmap, which the canvas keeps alive as long as this view.
#pragma once

#include <cstdint>

#include "platform/graphics/Pixel.h"
#include "platform/ui/View.h"

class KVCanvasDisplay : public ui::View {
  public:
    std::int32_t width = 0;                      // row length of display_bitmap, pixels
    const gfx::Pixel* display_bitmap = nullptr;  // not owned

    // initWithFrame:
    explicit KVCanvasDisplay(const gfx::Rect& frame);
};
