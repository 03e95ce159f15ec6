/*
 * Builds and combines transforms as six coefficients, with concat doing the work for translate and
 * scale.
 */
#include "platform/graphics/AffineTransform.h"

namespace gfx {

AffineTransform makeScale(float sx, float sy) {
    return {sx, 0.0f, 0.0f, sy, 0.0f, 0.0f};
}

AffineTransform makeTranslation(float tx, float ty) {
    return {1.0f, 0.0f, 0.0f, 1.0f, tx, ty};
}

AffineTransform translate(const AffineTransform& t, float tx, float ty) {
    return concat(makeTranslation(tx, ty), t);
}

// The scaling goes first: scaling a translation by (10, 0) by 2 takes point (1, 1) to (2, 2), then
// (12, 2).
AffineTransform scale(const AffineTransform& t, float sx, float sy) {
    return concat(makeScale(sx, sy), t);
}

AffineTransform concat(const AffineTransform& f, const AffineTransform& s) {
    return {f.a * s.a + f.b * s.c, f.a * s.b + f.b * s.d,          f.c * s.a + f.d * s.c,
            f.c * s.b + f.d * s.d, f.tx * s.a + f.ty * s.c + s.tx, f.tx * s.b + f.ty * s.d + s.ty};
}

Point apply(const AffineTransform& t, Point p) {
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

}  // namespace gfx
