#include "platform/qt/Theme.h"

#include <algorithm>
#include <cmath>

namespace qtui::theme {

QColor qcolor(const gfx::Color& c) {
    const auto clamp = [](float v) { return std::clamp(double(v == v ? v : 0.0f), 0.0, 1.0); };
    return QColor::fromRgbF(float(clamp(c.red)), float(clamp(c.green)), float(clamp(c.blue)),
                            float(clamp(c.alpha)));
}

// Pixel sizes, not point sizes, so that the text has the same size on every screen and in
// headless runs, whatever their dots per inch.
QFont font(float points, bool bold, double scale) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(std::max(1, int(std::lround(double(points) * scale))));
    f.setBold(bold);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

}  // namespace qtui::theme
