// The one look of the app: a few calm colours, one typeface (DejaVu Sans) and the scale from
// the toolkit's points to screen pixels. Every widget of the backend draws with these.
#pragma once

#include <QColor>
#include <QFont>

#include "platform/graphics/Color.h"

namespace qtui::theme {

QColor ground();          // behind the screens: a warm off-white
QColor bar();             // status line, toolbar and title bars
QColor hairline();        // thin separators and outlines
QColor text();            // body text
QColor secondaryText();   // captions, values, the status line
QColor tint();            // controls' accent, selected segments, prominent buttons
QColor onTint();          // text on the tint
QColor pressed();         // a control under the finger
QColor field();           // text fields and lists
QColor canvasSurround();  // around a zoomed or panned picture

QColor qcolor(const gfx::Color& c);

// DejaVu Sans at `points` toolkit points, `scale` pixels each.
QFont font(float points, bool bold, int scale);

}  // namespace qtui::theme
