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

// Edge pixels are not computed where they are found but collected, a segment at a time, and
// then computed in one loop over all of them, which the compiler vectorises; a row holds only
// a few edge pixels, too few for vectors of their own.
struct Jobs {
    std::vector<float> x, y;      // pixel centre relative to the segment's first end
    std::vector<std::size_t> at;  // index into the mask
    std::vector<std::uint8_t> cover;
    std::size_t count = 0;

    std::size_t capacity() const { return x.size(); }
    void grow(std::size_t n) {
        if (n <= capacity()) return;
        x.resize(n), y.resize(n), at.resize(n), cover.resize(n);
    }
};

// Everything here is back to its resting state (mask zero, no row touched) between calls, so
// the memory serves bitmaps of any size up to the largest seen and only ever grows. The mask
// and the row bookkeeping cover the target's memory alone (its window of the plane), indexed
// from its top-left pixel; rows and columns elsewhere are the plane's.
struct Scratch {
    std::vector<std::uint8_t> mask;     // coverage, one byte a pixel
    std::vector<int> rowMin, rowMax;    // touched columns of each row, rowMin > rowMax if none
    std::vector<std::uint8_t> rowFull;  // the whole row already has coverage 255
    Jobs jobs;
    int width = 0, height = 0;                               // of the window
    int x = 0, y = 0;                                        // the window's place in the plane
    int planeWidth = 0, planeHeight = 0;                     // what segments are cut to
    int top = std::numeric_limits<int>::max(), bottom = -1;  // touched rows, if top <= bottom

    void fit(const PixelTarget& t) {
        const int w = t.width, h = t.height;
        const std::size_t pixels = std::size_t(w) * std::size_t(h), rows = std::size_t(h);
        if (pixels > mask.size()) mask.resize(pixels, 0);
        if (rows > rowMin.size()) {
            rowMin.resize(rows, std::numeric_limits<int>::max());
            rowMax.resize(rows, -1);
            rowFull.resize(rows, 0);
        }
        jobs.grow(std::max<std::size_t>(4096, 2 * std::size_t(w)));
        width = w, height = h;
        x = t.x, y = t.y;
        planeWidth = t.fullWidth(), planeHeight = t.fullHeight();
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

// A segment with what every row needs of it computed once.
struct Capsule {
    Segment s;
    double dx, dy, len2, len, invDx, invDy;

    explicit Capsule(const Segment& seg)
        : s(seg),
          dx(seg.bx - seg.ax),
          dy(seg.by - seg.ay),
          len2(dx * dx + dy * dy),
          len(std::sqrt(len2)),
          invDx(dx != 0.0 ? 1.0 / dx : 0.0),
          invDy(dy != 0.0 ? 1.0 / dy : 0.0) {}

    // The x extent, on the line y = yc, of the points within distance radius of the segment;
    // false when the line misses them. The shape is convex, so it is one interval: the union
    // of the chords of the two end discs and of the band along the segment.
    bool rowSpan(double yc, double radius, double& lo, double& hi) const {
        const double inf = std::numeric_limits<double>::infinity();
        const double ya = yc - s.ay, yb = yc - s.by;
        lo = inf, hi = -inf;
        if (len2 > 0.0) {
            // Along the segment, 0 <= (x - ax)·dx + ya·dy <= len2; across it,
            // |(x - ax)·dy - ya·dx| <= radius·len.
            double alo = -inf, ahi = inf, clo = -inf, chi = inf;
            restrict(dx, invDx, -ya * dy, len2 - ya * dy, alo, ahi);
            restrict(dy, invDy, ya * dx - radius * len, ya * dx + radius * len, clo, chi);
            lo = s.ax + std::max(alo, clo), hi = s.ax + std::min(ahi, chi);
            // Both ends on the straight sides: the end discs lie inside.
            if (clo >= alo && chi <= ahi && clo <= chi) return true;
            if (lo > hi) lo = inf, hi = -inf;
        }
        const double r2 = radius * radius;
        if (ya * ya <= r2) {
            const double h = std::sqrt(r2 - ya * ya);
            lo = std::min(lo, s.ax - h), hi = std::max(hi, s.ax + h);
        }
        if (yb * yb <= r2) {
            const double h = std::sqrt(r2 - yb * yb);
            lo = std::min(lo, s.bx - h), hi = std::max(hi, s.bx + h);
        }
        return lo <= hi;
    }

    // u with k·u in [m0, m1], intersected into [lo, hi]; inv is 1/k.
    static void restrict(double k, double inv, double m0, double m1, double& lo, double& hi) {
        if (k > 0.0) {
            lo = std::max(lo, m0 * inv), hi = std::min(hi, m1 * inv);
        } else if (k < 0.0) {
            lo = std::max(lo, m1 * inv), hi = std::min(hi, m0 * inv);
        } else if (m0 > 0.0 || m1 < 0.0) {
            lo = 1.0, hi = 0.0;
        }
    }
};

// Pixel columns whose centres x + 0.5 lie in [lo, hi], cut to [first, last].
bool columns(double lo, double hi, int first, int last, int& c0, int& c1) {
    // Cut first, so the roundings below work on small numbers.
    lo = std::max(lo - 0.5, double(first) - 1.0), hi = std::min(hi - 0.5, double(last) + 1.0);
    if (!(lo <= hi)) return false;
    const int l = int(lo), h = int(hi);  // toward zero
    c0 = std::max(l + (double(l) < lo ? 1 : 0), first);
    c1 = std::min(h - (double(h) > hi ? 1 : 0), last);
    return c0 <= c1;
}

// Area of the unit square centred at distance s inside a straight edge whose unit normal has
// the components hi >= lo >= 0; invHi is 1/hi and invDen 1/(2·hi·lo).
inline float edgeArea(float s, float hi, float lo, float invHi, float invDen) {
    const float p = 0.5f * (hi - lo), q = 0.5f * (hi + lo);
    s = std::min(std::max(s, -q), q);
    const float lin = 0.5f + s * invHi;
    const float in = 1.0f - (q - s) * (q - s) * invDen, out = (q + s) * (q + s) * invDen;
    return s > p ? in : (s < -p ? out : lin);
}

// Coverage of every collected pixel by one segment of the given radius, merged into the mask.
template <bool Thin>
void computeJobs(Jobs& jobs, std::uint8_t* mask, const Capsule& c, float radius) {
    const float dx = float(c.dx), dy = float(c.dy);
    const float inv = c.len2 > 0.0 ? float(1.0 / c.len2) : 0.0f;
    const float* jx = jobs.x.data();
    const float* jy = jobs.y.data();
    std::uint8_t* cover = jobs.cover.data();
    const std::size_t n = jobs.count;
    for (std::size_t i = 0; i < n; ++i) {
        const float px = jx[i], py = jy[i];
        const float t = std::min(std::max((px * dx + py * dy) * inv, 0.0f), 1.0f);
        const float ex = std::fabs(px - t * dx), ey = std::fabs(py - t * dy);
        const float d = std::max(std::sqrt(ex * ex + ey * ey), 1e-6f);
        // The edge normal's components sorted, hi = big/d >= lo = small/d; one division gives
        // 1/d, 1/hi and 1/(2·hi·lo). A centre on the segment takes an axis.
        const float big = std::max(ex, ey), small = std::max(std::min(ex, ey), 1e-4f * d);
        const float k = 1.0f / (d * big * small);
        const bool centred = d <= 1e-6f;
        const float invD = big * small * k;
        const float hi = centred ? 1.0f : big * invD, lo = centred ? 1e-4f : small * invD;
        const float invHi = centred ? 1.0f : d * d * small * k;
        const float invDen = centred ? 5000.0f : 0.5f * d * d * d * k;
        float cov = edgeArea(radius - d, hi, lo, invHi, invDen);
        if (Thin) cov = std::max(cov - edgeArea(-radius - d, hi, lo, invHi, invDen), 0.0f);
        cover[i] = std::uint8_t(int(cov * 255.0f + 0.5f));
    }
    const std::size_t* at = jobs.at.data();
    for (std::size_t i = 0; i < n; ++i) mask[at[i]] = std::max(mask[at[i]], cover[i]);
    jobs.count = 0;
}

void flushJobs(Scratch& sc, const Capsule& c, float radius, bool thin) {
    if (thin)
        computeJobs<true>(sc.jobs, sc.mask.data(), c, radius);
    else
        computeJobs<false>(sc.jobs, sc.mask.data(), c, radius);
}

// Collects the plane's pixels x0..x1 of row y (its centre yc); rowStart is the mask index of
// the window's first column in that row.
void addJobs(Jobs& jobs, const Capsule& c, std::size_t rowStart, int windowX, int x0, int x1,
             double yc) {
    const float px0 = float(0.5 - c.s.ax), py = float(yc - c.s.ay);
    std::size_t n = jobs.count;
    for (int x = x0; x <= x1; ++x, ++n) {
        jobs.x[n] = px0 + float(x);
        jobs.y[n] = py;
        jobs.at[n] = rowStart + std::size_t(x - windowX);
    }
    jobs.count = n;
}

// Rows outside `rows` (the plane's, already cut to the window) are skipped, nothing else: the
// segment is cut to the whole plane as without them, so every pixel of the rows drawn is
// computed from the same numbers.
void coverSegment(Scratch& sc, Segment seg, double radius, RowRange rows) {
    const double W = sc.planeWidth, H = sc.planeHeight;
    const double reach = radius + kEdgeReach;
    // Parts of the segment farther than this from the bitmap cannot cover a pixel centre, and
    // cutting them keeps the coordinates small enough for float arithmetic per pixel.
    const double m = reach + 2.0;
    if (!clipSegment(seg, -m, -m, W + m, H + m)) return;
    const double top = std::min(seg.ay, seg.by) - reach, bottom = std::max(seg.ay, seg.by) + reach;
    const double r0 = std::max(std::ceil(top - 0.5), double(rows.begin));
    const double r1 = std::min(std::floor(bottom - 0.5), double(rows.end) - 1.0);
    if (r0 > r1) return;
    const Capsule c(seg);
    const double inner = radius - kEdgeReach;
    const bool thin = radius < kEdgeReach;
    const float rf = float(radius);
    const int first = sc.x, last = sc.x + sc.width - 1;
    for (int y = int(r0); y <= int(r1); ++y) {
        const std::size_t local = std::size_t(y - sc.y);
        if (sc.rowFull[local]) continue;
        const double yc = y + 0.5;
        double lo, hi;
        int c0, c1;
        if (!c.rowSpan(yc, reach, lo, hi) || !columns(lo, hi, first, last, c0, c1)) continue;
        const std::size_t rowStart = local * std::size_t(sc.width);
        std::uint8_t* row = sc.mask.data() + rowStart;  // the window's first column
        int& mn = sc.rowMin[local];
        int& mx = sc.rowMax[local];
        mn = std::min(mn, c0 - first), mx = std::max(mx, c1 - first);
        sc.top = std::min(sc.top, int(local)), sc.bottom = std::max(sc.bottom, int(local));
        // Columns certainly covered in full are set at once; the edges on either side are
        // computed pixel by pixel.
        int i0 = c1 + 1, i1 = c1;
        if (!thin && inner > 0.0 && c.rowSpan(yc, inner, lo, hi) &&
            columns(lo, hi, first, last, i0, i1)) {
            std::memset(row + (i0 - first), 255, std::size_t(i1 - i0 + 1));
            if (i0 == first && i1 == last) sc.rowFull[local] = 1;
        } else {
            i0 = c1 + 1, i1 = c1;
        }
        if (sc.jobs.count + std::size_t(sc.width) > sc.jobs.capacity()) flushJobs(sc, c, rf, thin);
        addJobs(sc.jobs, c, rowStart, first, c0, i0 - 1, yc);
        addJobs(sc.jobs, c, rowStart, first, i1 + 1, c1, yc);
    }
    flushJobs(sc, c, rf, thin);
}

bool finite(const PathPoint& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

}  // namespace

void strokePath(const PixelTarget& target, const PathPoint* points, std::size_t count, double width,
                Pixel color, RowRange rows) {
    if (!target.valid() || points == nullptr || count < 2) return;
    if (!(width > 0.0) || !std::isfinite(width)) return;
    // The rows drawn: those asked for, within the window.
    rows.begin = std::max(rows.begin, target.y);
    rows.end = std::min<std::int64_t>(rows.end, std::int64_t(target.y) + target.height);
    if (rows.begin >= rows.end) return;
    Scratch& sc = scratch();
    sc.fit(target);
    const double radius = width / 2.0;
    // Segments wholly above or below the rows are passed over before any clipping; the margin
    // is wider than any reach.
    const double above = double(rows.begin) - radius - 2.0, below = double(rows.end) + radius + 2.0;
    for (std::size_t i = 1; i < count; ++i) {
        const PathPoint& a = points[i - 1];
        const PathPoint& b = points[i];
        if (b.startsSubpath || !finite(a) || !finite(b)) continue;
        if ((a.y < above && b.y < above) || (a.y > below && b.y > below)) continue;
        coverSegment(sc, Segment{a.x, a.y, b.x, b.y}, radius, rows);
    }
    for (int y = sc.top; y <= sc.bottom; ++y) {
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
    sc.top = std::numeric_limits<int>::max(), sc.bottom = -1;
}

}  // namespace gfx
