#include "platform/qt/QtPainter.h"

#include <cmath>

#include "platform/qt/Theme.h"

namespace qtui {

namespace {

// Canvas pixel words (alpha in bits 0-7, blue in 24-31) to Qt's (alpha in 24-31, blue in 0-7).
void swapRow(std::uint32_t* out, const gfx::Pixel* in, int n) {
    for (int i = 0; i < n; ++i) {
        const std::uint32_t p = in[i];
        out[i] = (p >> 24) | ((p >> 8) & 0xFF00u) | ((p << 8) & 0xFF0000u) | (p << 24);
    }
}

}  // namespace

void QtPainter::setFillColor(const gfx::Color& color) {
    fill_ = theme::qcolor(color);
}

void QtPainter::fillRect(const gfx::Rect& r) {
    painter_.fillRect(QRectF(r.x, r.y, r.width, r.height), fill_);
}

void QtPainter::drawImage(const gfx::Image& image, const gfx::Rect& r) {
    if (image.empty()) return;
    scratch_.resize(std::size_t(image.width) * std::size_t(image.height));
    for (int y = 0; y < image.height; ++y)
        swapRow(scratch_.data() + std::size_t(y) * std::size_t(image.width), image.row(y),
                image.width);
    const QImage view(reinterpret_cast<const uchar*>(scratch_.data()), image.width, image.height,
                      image.width * 4, QImage::Format_ARGB32_Premultiplied);
    // Crisp at whole multiples of image pixels to device pixels, each pixel a block (or one
    // device pixel for one image pixel); filtered at any other ratio, where blocks of unequal
    // sizes would show.
    const QTransform& t = painter_.worldTransform();
    const double ratio =
        painter_.device() != nullptr ? painter_.device()->devicePixelRatioF() : 1.0;
    const double kx = t.m11() * ratio * double(r.width) / double(image.width);
    const double ky = t.m22() * ratio * double(r.height) / double(image.height);
    const bool whole = kx == std::round(kx) && ky == std::round(ky);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, !whole);
    painter_.drawImage(QRectF(r.x, r.y, r.width, r.height), view,
                       QRectF(0, 0, image.width, image.height));
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, false);
}

}  // namespace qtui
