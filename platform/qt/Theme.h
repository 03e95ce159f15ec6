// The one look of the toolkit as Qt draws it: the palette's colours, one typeface (DejaVu Sans) and
// the scale from the toolkit's points to screen pixels. Every widget of the backend draws with
// these.
#pragma once

#include <QColor>
#include <QFont>

#include "platform/graphics/Color.h"
#include "platform/ui/Palette.h"

namespace qtui::theme {

QColor qcolor(const gfx::Color& c);

inline QColor text() {
    return qcolor(ui::palette::Text);
}
inline QColor hairline() {
    return qcolor(ui::palette::Hairline);
}
inline QColor tint() {
    return qcolor(ui::palette::Tint);
}
inline QColor onTint() {
    return qcolor(ui::palette::OnTint);
}
inline QColor pressed() {
    return qcolor(ui::palette::Pressed);
}
inline QColor field() {
    return qcolor(ui::palette::Field);
}

// DejaVu Sans at `points` toolkit points, `scale` pixels each.
QFont font(float points, bool bold, double scale);

}  // namespace qtui::theme
