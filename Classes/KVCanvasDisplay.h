// The view that shows the canvas's composed picture. It owns no pixels: display_bitmap points
// at the canvas's display bitmap, which the canvas keeps alive as long as this view. Its frame
// is the canvas (0, 0, width, height) in points, so its own coordinates are canvas points; the
// bitmap has `scale` pixels a point, and zoom and pan come on top as its transform, applied by
// the backend when it draws.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/graphics/Pixel.h"
#include "platform/ui/Painter.h"
#include "platform/ui/View.h"

class KVPreviewOverlay;
class KVRefinedView;

class KVCanvasDisplay : public ui::View {
  public:
    std::int32_t width = 0;                      // row length of display_bitmap, pixels
    std::int32_t scale = 1;                      // pixels of display_bitmap a point, 1 to 4
    const gfx::Pixel* display_bitmap = nullptr;  // not owned
    // Where it shows a refined view, drawn in place of display_bitmap; not owned, null for
    // none.
    const KVRefinedView* refined = nullptr;
    // Called once, when the next drawRect has drawn (the first frame of a launch), then
    // cleared.
    std::function<void()> after_next_draw;
    // Other painters' strokes in progress, drawn over whatever else shows where they lie; not
    // owned, null for none.
    const KVPreviewOverlay* previews = nullptr;

    // initWithFrame:
    explicit KVCanvasDisplay(const gfx::Rect& frame);

    // Draws the pixels of display_bitmap that stand for area r (points) into the points they
    // cover, read in place: pixel for pixel at scale 1, and at the screen's resolution when the
    // backend's pixels a point are the scale. The bitmap has the view's height times the scale
    // in rows; r is cut to it, and nothing is drawn without a bitmap.
    // Where a refined view is shown, its pixels are drawn for the part of r it covers, and
    // display_bitmap only for the rest.
    void drawRect(const gfx::Rect& r, ui::Painter& painter) override;

  private:
    void drawPicture(const gfx::Rect& r, ui::Painter& painter);
    // The refined pixels that r touches (in the refined picture's own pixels) and the canvas
    // rectangle they cover; false when r touches none.
    bool refinedPartOf(const gfx::Rect& r, gfx::PixelRect& part, gfx::Rect& area) const;
    void drawScaled(const gfx::Rect& r, ui::Painter& painter, const gfx::Pixel* bitmap);
};
