// Draws the three layer bitmaps of a picture from a strokes history and composes them into the
// display: the one drawing path of the app's canvas, the server's pictures and kelvaro-render.
// Owns no pixels: every call works in place on bitmaps its caller lends for that call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Classes/KVStroke.h"
#include "Classes/PenProperties.h"
#include "Classes/render/Layers.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Pixel.h"
#include "platform/graphics/Rasterizer.h"

class RenderWorkers;

// A renderer draws a canvas of points at a scale: pixels a point, so that a canvas of w × h
// points is a pixel plane of w·s × h·s (rounded up), and points and pen widths are multiplied
// by s on their way to the rasterizer. Its bitmaps are the whole plane, or a window of it (see
// within()); every bitmap given to it is width() × height() pixels, rows width() pixels apart,
// top row first, and stays alive for the call it is given to; nothing of it is kept afterwards.
// Rectangles are in canvas points (origin at the top-left, y downward), scaled to pixels and
// truncated as PixelRect::truncated does, then cut to the bitmap. At scale 1 a point is a pixel.
// A renderer is a value holding only its geometry, so renderers on different threads never
// share anything (the graphics layer's scratch memory is per thread).
class StrokeRenderer {
  public:
    static constexpr std::size_t kLayerCount = kLayerStyles.size();
    using Layers = std::array<gfx::Pixel*, kLayerCount>;
    using ConstLayers = std::array<const gfx::Pixel*, kLayerCount>;

    // The whole canvas of width × height points at `scale` pixels a point (finite, above 0;
    // anything else is taken as 1).
    StrokeRenderer(std::int32_t width, std::int32_t height, float scale = 1.0f);
    // The same drawing of the canvas rectangle `clip` (points) alone: its bitmaps are the
    // pixels that cover the rectangle (rounded outward, cut to this renderer's bitmaps), and
    // each of them gets exactly the value this renderer gives it, by every operation. Its
    // redraw on workers (one band or more) passes over the strokes that cannot reach the
    // rectangle at the cost of their bounds: what a zoomed view redraws.
    StrokeRenderer within(const gfx::Rect& clip) const;

    // The bitmaps' size in pixels.
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::size_t pixelCount() const { return std::size_t(width_) * std::size_t(height_); }
    float scale() const { return scale_; }
    // The whole canvas, in points.
    gfx::Rect bounds() const { return {0.0f, 0.0f, float(canvasWidth_), float(canvasHeight_)}; }
    // Where the bitmaps lie in the canvas's pixel plane.
    gfx::PixelRect window() const { return {windowX_, windowY_, width_, height_}; }
    // A rectangle of points as the bitmap pixels it stands for (see above), and pixels of the
    // bitmaps as the rectangle of points that covers them (rounded outward).
    gfx::PixelRect pixelsOf(const gfx::Rect& r) const;
    gfx::Rect pointsOf(const gfx::PixelRect& pixels) const;

    // The full redraw: the backgrounds, then every stroke of the history in key order on its
    // layer. The first draws on the calling thread alone; the second is the same picture drawn
    // in bands on the workers.
    void redraw(const StrokesHistory& history, const Layers& layers) const;
    void redraw(const StrokesHistory& history, const Layers& layers, RenderWorkers& workers) const;
    // Every layer its background (see kLayerStyles): the picture of an empty history.
    void fillBackgrounds(const Layers& layers) const;
    // The background of one layer (0 to 2) alone.
    void fillBackground(gfx::Pixel* bitmap, std::size_t layer) const;
    // Draws the stroke on top of its layer as it stands. A stroke whose layer is outside 0..2
    // stays in the history but is never drawn.
    void drawOnLayer(const KVStroke& stroke, const Layers& layers) const;
    // Every stroke given, in key order on its layer, over the layers as they stand, in bands
    // on the workers: pixel for pixel drawOnLayer of each in turn.
    void drawOnLayers(const StrokesHistory& strokes, const Layers& layers,
                      RenderWorkers& workers) const;

    // The stroke's polyline in its pen colour at its density, round caps and joins, painted as
    // one shape. A stroke without points draws nothing. With rows, only those rows change, each
    // exactly as without them.
    void drawStroke(gfx::Pixel* bitmap, const KVStroke& stroke) const;
    // The pixels of drawStroke inside r, and no others: the same values drawStroke gives them,
    // so a stroke painted piece by piece, each piece's rectangle first restored and then drawn
    // with the whole stroke so far, ends as the one shape its replay draws.
    void drawStrokeWithin(gfx::Pixel* bitmap, const PenProperties& pen, const std::int32_t* xs,
                          const std::int32_t* ys, std::size_t count, const gfx::Rect& r) const;
    void drawStroke(gfx::Pixel* bitmap, const KVStroke& stroke, gfx::RowRange rows) const;

    // Banded drawing: a list of strokes in drawing order, each with its layer and the rows it
    // can change, drawn over the layers as they stand, every band of rows on its own thread.
    struct BandStroke {
        const KVStroke* stroke = nullptr;  // owned by the caller's history, alive for the call
        std::size_t layer = 0;             // 0 to 2
        gfx::RowRange rows;                // not empty
    };
    // Once the strokes before `after` are drawn, layer `layer` is copied into `copy` (a bitmap
    // of the caller's).
    struct LayerSave {
        std::size_t after = 0;
        std::size_t layer = 0;
        gfx::Pixel* copy = nullptr;
    };
    // The part of the bitmaps that drawing the stroke on its layer can change; empty for a
    // stroke that leaves every layer as it is (no layer 0 to 2, no points, no width, or wholly
    // beside the canvas).
    gfx::PixelRect reachOf(const KVStroke& stroke) const;
    // False, and nothing to draw, when the stroke's reach is empty.
    bool bandStrokeOf(const KVStroke& stroke, BandStroke& out) const;
    // Pixel for pixel the strokes drawn one after another; saves are sorted by `after`. A few
    // strokes are drawn on the calling thread alone.
    void drawBanded(const std::vector<BandStroke>& strokes, const std::vector<LayerSave>& saves,
                    const Layers& layers, RenderWorkers& workers) const;
    // One segment of a stroke being drawn, in the pen colour at the colour word's own alpha
    // (the density is applied when the stroke bitmap is laid on its layer).
    void drawSegment(gfx::Pixel* bitmap, const PenProperties& pen, std::int32_t x0, std::int32_t y0,
                     std::int32_t x1, std::int32_t y1) const;

    // Inside r: dst becomes src (unless they are the same bitmap) with stroke laid over it at
    // alpha (0 to 1), in the Normal mode.
    void composeStroke(const gfx::Pixel* src, const gfx::Pixel* stroke, float alpha,
                       gfx::Pixel* dst, const gfx::Rect& r) const;
    // Inside r: the layers bottom to top, each in its own mode (see kLayerStyles), into dst.
    void composeLayers(const ConstLayers& layers, gfx::Pixel* dst, const gfx::Rect& r) const;

    // The part of the bitmap inside r, read in place; valid until the bitmap changes.
    gfx::Image imageOf(const gfx::Pixel* bitmap, const gfx::Rect& r) const;

  private:
    // A context over the bitmap's memory (or over a part of it that starts `at`, bitmap
    // pixels) as that part of the plane, in canvas points.
    void useCanvasCoordinates(gfx::BitmapContext& context, gfx::PixelRect at = {}) const;
    // A context over the whole bitmap's memory in its own pixels, y downward: what images
    // are laid in.
    void usePixelCoordinates(gfx::BitmapContext& context) const;
    // Points (xs[i], ys[i]) as one path; a single point draws nothing.
    void strokePolyline(gfx::Pixel* bitmap, const std::int32_t* xs, const std::int32_t* ys,
                        std::size_t count, const gfx::Color& color, float lineWidth,
                        gfx::RowRange rows = {}) const;
    // One band's share of drawBanded.
    void drawBand(const std::vector<BandStroke>& strokes, const std::vector<LayerSave>& saves,
                  const Layers& layers, gfx::RowRange rows) const;

    std::int32_t canvasWidth_;  // points
    std::int32_t canvasHeight_;
    float scale_;
    std::int32_t planeWidth_;  // pixels
    std::int32_t planeHeight_;
    std::int32_t windowX_ = 0;  // the bitmaps' place in the plane
    std::int32_t windowY_ = 0;
    std::int32_t width_;
    std::int32_t height_;
};
