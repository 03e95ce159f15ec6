// The one look of the app as Qt draws it: the palette's colours, one typeface (DejaVu Sans) and
// the scale from the toolkit's points to screen pixels. Every widget of the backend draws with
// these.
#pragma once

#include <QColor>
#include <QFont>

#include "platform/graphics/Color.h"
#include "platform/qt/Palette.h"

namespace qtui::theme {

QColor qcolor(const gfx::Color& c);

inline QColor ground() {
    return qcolor(palette::Ground);
}
inline QColor bar() {
    return qcolor(palette::Bar);
}
inline QColor hairline() {
    return qcolor(palette::Hairline);
}
inline QColor text() {
    return qcolor(palette::Text);
}
inline QColor secondaryText() {
    return qcolor(palette::SecondaryText);
}
inline QColor tint() {
    return qcolor(palette::Tint);
}
inline QColor onTint() {
    return qcolor(palette::OnTint);
}
inline QColor pressed() {
    return qcolor(palette::Pressed);
}
inline QColor field() {
    return qcolor(palette::Field);
}
inline QColor canvasSurround() {
    return qcolor(palette::CanvasSurround);
}

// DejaVu Sans at `points` toolkit points, `scale` pixels each.
QFont font(float points, bool bold, int scale);

}  // namespace qtui::theme
