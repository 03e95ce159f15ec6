/*
 * Keeps three layer bitmaps and a display bitmap in step with a set of strokes: each drawing call
 * changes the layers first and then composes the whole display from them, on the calling thread.
 */
#include "Classes/render/StrokePicture.h"

StrokePicture::StrokePicture(const StrokesHistory& history, int scale, RenderWorkers* workers)
    : renderer_(kWidth, kHeight, float(scale)), workers_(workers) {
    for (gfx::PixelArray& layer : layers_) layer = gfx::allocatePixels(renderer_.pixelCount());
    display_ = gfx::allocatePixels(renderer_.pixelCount());
    draw(history);
}

void StrokePicture::draw(const StrokesHistory& history) {
    if (workers_ != nullptr)
        renderer_.redraw(history, mutableLayers(), *workers_);
    else
        renderer_.redraw(history, mutableLayers());
    renderer_.composeLayers(layers(), display_.get(), renderer_.bounds());
}

void StrokePicture::drawOnTop(const StrokesHistory& strokes) {
    const StrokeRenderer::Layers layers = mutableLayers();
    // Both branches keep the key order of the strokes, which decides what lies on top within a
    // layer.
    if (workers_ != nullptr)
        renderer_.drawOnLayers(strokes, layers, *workers_);
    else
        for (const auto& entry : strokes) renderer_.drawOnLayer(entry.second, layers);
    renderer_.composeLayers(this->layers(), display_.get(), renderer_.bounds());
}

StrokeRenderer::ConstLayers StrokePicture::layers() const {
    return {layers_[0].get(), layers_[1].get(), layers_[2].get()};
}

StrokeRenderer::Layers StrokePicture::mutableLayers() {
    return {layers_[0].get(), layers_[1].get(), layers_[2].get()};
}
