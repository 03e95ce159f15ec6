#include "platform/qt/Theme.h"

#include <algorithm>
#include <cmath>

namespace qtui::theme {

QColor ground() {
    return QColor(0xF4, 0xF3, 0xEF);
}
QColor bar() {
    return QColor(0xFB, 0xFA, 0xF7);
}
QColor hairline() {
    return QColor(0xD9, 0xD6, 0xCF);
}
QColor text() {
    return QColor(0x2B, 0x2A, 0x28);
}
QColor secondaryText() {
    return QColor(0x6E, 0x6B, 0x65);
}
QColor tint() {
    return QColor(0x2F, 0x6B, 0x7F);
}
QColor onTint() {
    return QColor(0xFF, 0xFF, 0xFF);
}
QColor pressed() {
    return QColor(0xE4, 0xE9, 0xEA);
}
QColor field() {
    return QColor(0xFF, 0xFF, 0xFF);
}
QColor canvasSurround() {
    return QColor(0xC9, 0xC6, 0xBF);
}

QColor qcolor(const gfx::Color& c) {
    const auto clamp = [](float v) { return std::clamp(double(v == v ? v : 0.0f), 0.0, 1.0); };
    return QColor::fromRgbF(float(clamp(c.red)), float(clamp(c.green)), float(clamp(c.blue)),
                            float(clamp(c.alpha)));
}

// Pixel sizes, not point sizes, so that the text has the same size on every screen and in
// headless runs, whatever their dots per inch.
QFont font(float points, bool bold, int scale) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(std::max(1, int(std::lround(double(points) * scale))));
    f.setBold(bold);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

}  // namespace qtui::theme
