#include "platform/graphics/Rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/graphics/Blend.h"

namespace gfx {

namespace {

// Coverage is found from the distance of a pixel's centre to the nearest segment: the area of
// the pixel square on the inner side of a straight edge at that distance, facing the way the
// nearest point lies. Taking the largest coverage over the segments paints their union.
// The area of a unit square cut by an edge reaches 0 and 1 within this distance of its centre.
constexpr double kEdgeReach = 0.75;

struct Scratch {
    std::vector<std::uint8_t> mask;     // coverage, one byte a pixel, zero outside a stroke call
    std::vector<int> rowMin, rowMax;    // touched columns of each row, rowMin > rowMax if none
    std::vector<std::uint8_t> rowFull;  // the whole row already has coverage 255
    int width = 0, height = 0;

    void fit(int w, int h) {
        if (w == width && h == height) return;
        mask.assign(std::size_t(w) * std::size_t(h), 0);
        rowMin.assign(std::size_t(h), std::numeric_limits<int>::max());
        rowMax.assign(std::size_t(h), -1);
        rowFull.assign(std::size_t(h), 0);
        width = w, height = h;
    }
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

struct Segment {
    double ax, ay, bx, by;
};

// Clips the segment to the box [x0, x1] × [y0, y1] (Liang–Barsky); false when nothing is left.
bool clipSegment(Segment& s, double x0, double y0, double x1, double y1) {
    double t0 = 0.0, t1 = 1.0;
    const double dx = s.bx - s.ax, dy = s.by - s.ay;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {s.ax - x0, x1 - s.ax, s.ay - y0, y1 - s.ay};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0) {
            if (t > t1) return false;
            if (t > t0) t0 = t;
        } else {
            if (t < t0) return false;
            if (t < t1) t1 = t;
        }
    }
    const Segment c{s.ax + t0 * dx, s.ay + t0 * dy, s.ax + t1 * dx, s.ay + t1 * dy};
    s = c;
    return true;
}

// u with k·u in [m0, m1], intersected into [lo, hi].
void restrict(double k, double m0, double m1, double& lo, double& hi) {
    if (k > 0.0) {
        lo = std::max(lo, m0 / k), hi = std::min(hi, m1 / k);
    } else if (k < 0.0) {
        lo = std::max(lo, m1 / k), hi = std::min(hi, m0 / k);
    } else if (m0 > 0.0 || m1 < 0.0) {
        lo = 1.0, hi = 0.0;
    }
}

// The x extent, on the horizontal line y = yc, of the points within distance radius of the
// segment; false when the line misses it. The shape is convex, so it is one interval: the
// union of the chords of the two end discs and of the band along the segment.
bool rowSpan(const Segment& s, double yc, double radius, double& lo, double& hi) {
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    const double r2 = radius * radius;
    for (int end = 0; end < 2; ++end) {
        const double cx = end ? s.bx : s.ax, dy = yc - (end ? s.by : s.ay);
        const double h2 = r2 - dy * dy;
        if (h2 < 0.0) continue;
        const double h = std::sqrt(h2);
        lo = std::min(lo, cx - h), hi = std::max(hi, cx + h);
    }
    const double dx = s.bx - s.ax, dy = s.by - s.ay, len2 = dx * dx + dy * dy;
    if (len2 > 0.0) {
        const double ry = yc - s.ay, reach = radius * std::sqrt(len2);
        double blo = -std::numeric_limits<double>::infinity(), bhi = -blo;
        restrict(dx, -ry * dy, len2 - ry * dy, blo, bhi);
        restrict(dy, ry * dx - reach, ry * dx + reach, blo, bhi);
        if (blo <= bhi) lo = std::min(lo, s.ax + blo), hi = std::max(hi, s.ax + bhi);
    }
    return lo <= hi;
}

// Pixel columns whose centres x + 0.5 lie in [lo, hi], cut to [0, width - 1].
bool columns(double lo, double hi, int width, int& c0, int& c1) {
    lo = std::ceil(lo - 0.5), hi = std::floor(hi - 0.5);
    if (lo < 0.0) lo = 0.0;
    if (hi > double(width - 1)) hi = double(width - 1);
    if (lo > hi) return false;
    c0 = int(lo), c1 = int(hi);
    return true;
}

// Area of the unit square centred at distance s inside a straight edge whose normal has the
// components hi >= lo >= 0 (hi² + lo² = 1).
inline float edgeArea(float s, float hi, float lo) {
    const float p = 0.5f * (hi - lo), q = 0.5f * (hi + lo);
    const float lin = 0.5f + s / hi;
    const float den = std::max(2.0f * hi * lo, 1e-12f);
    const float in = 1.0f - (q - s) * (q - s) / den, out = (q + s) * (q + s) / den;
    float a = s > p ? in : (s < -p ? out : lin);
    a = s >= q ? 1.0f : a;
    return s <= -q ? 0.0f : a;
}

// Coverage of the pixels x0..x1 of one row by one segment, merged into the row's mask by max.
template <bool Thin>
void coverSpan(std::uint8_t* mask, int x0, int x1, float yc, const Segment& s, float radius) {
    const float ax = float(s.ax), ay = float(s.ay);
    const float dx = float(s.bx - s.ax), dy = float(s.by - s.ay);
    const float len2 = dx * dx + dy * dy, inv = len2 > 0.0f ? 1.0f / len2 : 0.0f;
    const float py = yc - ay;
    for (int x = x0; x <= x1; ++x) {
        const float px = float(x) + 0.5f - ax;
        const float t = std::min(std::max((px * dx + py * dy) * inv, 0.0f), 1.0f);
        const float ex = px - t * dx, ey = py - t * dy;
        const float d = std::sqrt(ex * ex + ey * ey);
        const bool centred = d < 1e-6f;
        const float nx = centred ? 1.0f : std::fabs(ex) / std::max(d, 1e-6f);
        const float ny = centred ? 0.0f : std::fabs(ey) / std::max(d, 1e-6f);
        const float hi = std::max(nx, ny), lo = std::min(nx, ny);
        float c = edgeArea(radius - d, hi, lo);
        if (Thin) c = std::max(c - edgeArea(-radius - d, hi, lo), 0.0f);
        const auto v = std::uint8_t(int(c * 255.0f + 0.5f));
        mask[x] = std::max(mask[x], v);
    }
}

void coverSegment(Scratch& sc, Segment s, double radius) {
    const double W = sc.width, H = sc.height;
    const double reach = radius + kEdgeReach;
    // Parts of the segment farther than this from the bitmap cannot cover a pixel centre, and
    // cutting them keeps the coordinates small enough for float arithmetic per pixel.
    const double m = reach + 2.0;
    if (!clipSegment(s, -m, -m, W + m, H + m)) return;
    const double top = std::min(s.ay, s.by) - reach, bottom = std::max(s.ay, s.by) + reach;
    const double r0 = std::max(std::ceil(top - 0.5), 0.0);
    const double r1 = std::min(std::floor(bottom - 0.5), H - 1.0);
    if (r0 > r1) return;
    const double inner = radius - kEdgeReach;
    const bool thin = radius < kEdgeReach;
    for (int y = int(r0); y <= int(r1); ++y) {
        if (sc.rowFull[std::size_t(y)]) continue;
        const double yc = y + 0.5;
        double lo, hi;
        int c0, c1;
        if (!rowSpan(s, yc, reach, lo, hi) || !columns(lo, hi, sc.width, c0, c1)) continue;
        std::uint8_t* row = sc.mask.data() + std::size_t(y) * std::size_t(sc.width);
        int i0 = c1 + 1, i1 = c1;  // columns certainly covered in full: none yet
        if (inner > 0.0 && rowSpan(s, yc, inner, lo, hi) && columns(lo, hi, sc.width, i0, i1)) {
            std::memset(row + i0, 255, std::size_t(i1 - i0 + 1));
        } else {
            i0 = c1 + 1, i1 = c1;
        }
        const float yf = float(yc), rf = float(radius);
        if (thin) {
            coverSpan<true>(row, c0, c1, yf, s, rf);
        } else {
            coverSpan<false>(row, c0, i0 - 1, yf, s, rf);
            coverSpan<false>(row, i1 + 1, c1, yf, s, rf);
        }
        if (c0 == 0 && c1 == sc.width - 1 && i0 == 0 && i1 == sc.width - 1)
            sc.rowFull[std::size_t(y)] = 1;
        int& mn = sc.rowMin[std::size_t(y)];
        int& mx = sc.rowMax[std::size_t(y)];
        mn = std::min(mn, c0), mx = std::max(mx, c1);
    }
}

bool finite(const PathPoint& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

}  // namespace

void strokePath(const PixelTarget& target, const PathPoint* points, std::size_t count, double width,
                Pixel color) {
    if (!target.valid() || points == nullptr || count < 2) return;
    if (!(width > 0.0) || !std::isfinite(width)) return;
    Scratch& sc = scratch();
    sc.fit(target.width, target.height);
    const double radius = width / 2.0;
    for (std::size_t i = 1; i < count; ++i) {
        const PathPoint& a = points[i - 1];
        const PathPoint& b = points[i];
        if (b.startsSubpath || !finite(a) || !finite(b)) continue;
        coverSegment(sc, Segment{a.x, a.y, b.x, b.y}, radius);
    }
    for (int y = 0; y < sc.height; ++y) {
        int& mn = sc.rowMin[std::size_t(y)];
        int& mx = sc.rowMax[std::size_t(y)];
        if (mn > mx) continue;
        std::uint8_t* row = sc.mask.data() + std::size_t(y) * std::size_t(sc.width);
        coverRow(target.pixels + std::ptrdiff_t(y) * target.stride + mn, row + mn,
                 std::size_t(mx - mn + 1), color);
        std::memset(row + mn, 0, std::size_t(mx - mn + 1));
        mn = std::numeric_limits<int>::max(), mx = -1;
        sc.rowFull[std::size_t(y)] = 0;
    }
}

}  // namespace gfx
