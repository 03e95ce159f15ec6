// What a view draws with in View::drawRect: a fill colour and rectangle fills, and images over
// bitmap memory drawn into a rectangle. Coordinates are the view's own, in points; the backend
// has already applied the view's place on the screen, its transform and the screen's scale.
// A painter lives for one drawing pass.
#pragma once

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace ui {

class Painter {
  public:
    // The colour of the fills that follow (components in [0, 1], not premultiplied).
    virtual void setFillColor(const gfx::Color& color) = 0;
    virtual void fillRect(const gfx::Rect& r) = 0;
    // The image pixel for pixel into r when r has the image's size, scaled without smoothing
    // otherwise. The image's memory is read during the call only.
    virtual void drawImage(const gfx::Image& image, const gfx::Rect& r) = 0;

  protected:
    ~Painter() = default;
};

}  // namespace ui
