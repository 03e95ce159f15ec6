// A stroke record drawn by Cairo as the renderer draws it, for the agreement tests and the
// redraw benchmark: the pen colour at the density, the pen's width, round caps and joins, a
// single point a dot. The caller sets the caps, the joins and any scale on the context.
#pragma once

#include <cairo.h>

#include <array>
#include <cstddef>

#include "Classes/KVStroke.h"
#include "Classes/PenProperties.h"

namespace reference {

inline void drawStrokeRecord(cairo_t* cr, const KVStroke& s) {
    if (s.points_x.empty()) return;
    const std::array<float, 4> c = penColorComponents(s.pen_properties.color);
    cairo_set_source_rgba(cr, c[0], c[1], c[2], s.pen_properties.density / 255.0);
    cairo_set_line_width(cr, s.pen_properties.width);
    cairo_move_to(cr, s.points_x[0], s.points_y[0]);
    for (std::size_t i = 1; i < s.points_x.size(); ++i)
        cairo_line_to(cr, s.points_x[i], s.points_y[i]);
    if (s.points_x.size() == 1) cairo_line_to(cr, s.points_x[0], s.points_y[0]);
    cairo_stroke(cr);
}

}  // namespace reference
