// The toolkit's Painter over a QPainter. Images over canvas memory (bytes alpha, red, green,
// blue, premultiplied) are converted only for the rectangle drawn: one byte swap per pixel gives
// Qt's premultiplied 0xAARRGGBB words, in a scratch buffer that the caller keeps between
// drawing passes, so that a pass allocates nothing once it has grown.
#pragma once

#include <QImage>
#include <QPainter>
#include <cstdint>
#include <vector>

#include "platform/ui/Painter.h"

namespace qtui {

class QtPainter final : public ui::Painter {
  public:
    // painter: already transformed from the view's points to the device. Neither is owned.
    QtPainter(QPainter& painter, std::vector<std::uint32_t>& scratch)
        : painter_(painter), scratch_(scratch) {}

    void setFillColor(const gfx::Color& color) override;
    void fillRect(const gfx::Rect& r) override;
    void drawImage(const gfx::Image& image, const gfx::Rect& r) override;

  private:
    QPainter& painter_;
    QColor fill_;
    std::vector<std::uint32_t>& scratch_;
};

}  // namespace qtui
