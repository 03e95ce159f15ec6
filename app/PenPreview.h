// The pen dialog's preview: a sample stroke in the pen's colour, width and density on its
// layer, over a backdrop that runs from white to black on the bottom layer, composed as the
// canvas composes its layers, so that the layer's blend mode shows what it does to every shade
// below it. Drawn by the canvas's renderer into pixels of its own, one per point of the view.
#pragma once

#include <array>
#include <cstdint>

#include "Classes/PenProperties.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"
#include "platform/ui/View.h"

namespace app {

class PenPreview : public ui::View {
  public:
    using ui::View::View;

    // Draws the sample afresh; a layer outside 0..2 shows the backdrop alone.
    void show(const PenProperties& pen, std::int32_t layer);

    // The composed picture, width × height of the frame in whole points; null before show.
    const gfx::Pixel* pixels() const { return display_.get(); }
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }

    void drawRect(const gfx::Rect& r, ui::Painter& painter) override;

  private:
    int width_ = 0, height_ = 0;
    std::array<gfx::PixelArray, StrokeRenderer::kLayerCount> layers_;
    gfx::PixelArray display_;
};

}  // namespace app
