// A whole picture of its own for the callers that have no canvas (the server's pictures,
// kelvaro-render): owns the three layer bitmaps and the display bitmap, and draws them from a
// strokes history with a StrokeRenderer, in bands on render workers (the process's set unless
// told otherwise). One picture to a thread at a time; separate pictures may be drawn on
// separate threads at once, sharing the workers.
#pragma once

#include <array>
#include <cstdint>

#include "Classes/KVStroke.h"
#include "Classes/render/RenderWorkers.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"

class StrokePicture {
  public:
    // The canvas size every picture has, in points; a picture at scale s has s times as many
    // pixels each way.
    static constexpr std::int32_t kWidth = 320;
    static constexpr std::int32_t kHeight = 480;

    // Allocates the four bitmaps (throws std::bad_alloc when they cannot be had) and draws the
    // picture of the history at `scale` pixels a point. The workers (not owned) must outlive
    // the picture; null draws everything on the calling thread, pixel for pixel the same.
    explicit StrokePicture(const StrokesHistory& history = {}, int scale = 1,
                           RenderWorkers* workers = &RenderWorkers::shared());

    // Redraws the layers from the history and composes the whole display from them.
    void draw(const StrokesHistory& history);
    // Draws the strokes over the layers as they stand and composes the display again: the same
    // pixels as draw() of the whole history, as long as every stroke given sorts after every
    // stroke drawn before (strokes the server appended since).
    void drawOnTop(const StrokesHistory& strokes);

    const StrokeRenderer& renderer() const { return renderer_; }
    // renderer().width() × renderer().height() pixels each, owned by this picture and valid as
    // long as it lives.
    const gfx::Pixel* display() const { return display_.get(); }
    StrokeRenderer::ConstLayers layers() const;

  private:
    StrokeRenderer::Layers mutableLayers();

    StrokeRenderer renderer_;
    RenderWorkers* workers_;
    std::array<gfx::PixelArray, StrokeRenderer::kLayerCount> layers_;
    gfx::PixelArray display_;
};
