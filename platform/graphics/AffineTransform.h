// Affine transforms of the drawing plane: x' = a·x + c·y + tx, y' = b·x + d·y + ty.
// Translate and Scale put their step before the given transform, so it acts on a point first.
#pragma once

#include "platform/graphics/Geometry.h"

namespace gfx {

struct AffineTransform {
    float a = 1.0f, b = 0.0f, c = 0.0f, d = 1.0f, tx = 0.0f, ty = 0.0f;

    static AffineTransform identity() { return {}; }
    bool operator==(const AffineTransform&) const = default;
};

AffineTransform makeScale(float sx, float sy);
AffineTransform makeTranslation(float tx, float ty);
// t after a translation by (tx, ty): result(p) = t(p + (tx, ty)).
AffineTransform translate(const AffineTransform& t, float tx, float ty);
// t after a scaling by (sx, sy): result(p) = t(sx·p.x, sy·p.y).
AffineTransform scale(const AffineTransform& t, float sx, float sy);
// first, then second: result(p) = second(first(p)).
AffineTransform concat(const AffineTransform& first, const AffineTransform& second);
Point apply(const AffineTransform& t, Point p);

}  // namespace gfx
