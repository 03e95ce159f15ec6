// The Painter of the browser build: fills and images drawn into the <canvas> of one view, in
// the view's points (the canvas's backing store is at the device's pixels). Images are turned
// from the canvas's pixel order (alpha, red, green, blue, premultiplied) into the browser's
// (red, green, blue, alpha, straight) in a scratch buffer the binder keeps between passes.
// Lives for one drawing pass of one view.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui/Painter.h"

namespace webui {

class WebPainter final : public ui::Painter {
  public:
    WebPainter(int element, std::vector<std::uint8_t>& scratch)
        : element_(element), scratch_(scratch) {}

    void setFillColor(const gfx::Color& color) override;
    void fillRect(const gfx::Rect& r) override;
    void drawImage(const gfx::Image& image, const gfx::Rect& r) override;

    // 0xRRGGBBAA, as the page's script takes colours.
    static std::uint32_t rgba(const gfx::Color& color);

  private:
    int element_;
    std::vector<std::uint8_t>& scratch_;
    std::uint32_t fill_ = 0x000000FFu;
};

// A painter that only counts what would be drawn: whether a view draws anything at all, and
// so needs a <canvas> of its own.
class CountingPainter final : public ui::Painter {
  public:
    void setFillColor(const gfx::Color&) override {}
    void fillRect(const gfx::Rect&) override { ++calls; }
    void drawImage(const gfx::Image&, const gfx::Rect&) override { ++calls; }
    int calls = 0;
};

}  // namespace webui
