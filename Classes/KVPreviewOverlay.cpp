#include "Classes/KVPreviewOverlay.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/RunLoop.h"

namespace {

constexpr auto kExpiryCheck = std::chrono::milliseconds(250);

bool isEmpty(const gfx::Rect& r) {
    return !(r.width > 0.0f && r.height > 0.0f);
}

gfx::Rect unite(const gfx::Rect& a, const gfx::Rect& b) {
    if (isEmpty(a)) return b;
    if (isEmpty(b)) return a;
    const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const float x1 = std::max(a.x + a.width, b.x + b.width);
    const float y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

gfx::Rect intersect(const gfx::Rect& a, const gfx::Rect& b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.x + a.width, b.x + b.width);
    const float y1 = std::min(a.y + a.height, b.y + b.height);
    if (!(x1 > x0 && y1 > y0)) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Whole points, rounded outward: the renderer's pixels of such a rectangle are exactly the
// ones that cover it, at every backing scale.
gfx::Rect outward(const gfx::Rect& r) {
    const float x0 = std::floor(r.x), y0 = std::floor(r.y);
    return {x0, y0, std::ceil(r.x + r.width) - x0, std::ceil(r.y + r.height) - y0};
}

// What the points from..end of a stroke can touch, the point before `from` included so that
// the segment joining them is covered; the margin is the one the painting finger uses.
gfx::Rect reachOfPoints(const KVStroke& s, std::size_t from) {
    const std::size_t n = std::min(s.points_x.size(), s.points_y.size());
    if (from >= n) return {};
    if (from > 0) --from;
    std::int64_t x0 = s.points_x[from], x1 = x0, y0 = s.points_y[from], y1 = y0;
    for (std::size_t i = from + 1; i < n; ++i) {
        x0 = std::min<std::int64_t>(x0, s.points_x[i]);
        x1 = std::max<std::int64_t>(x1, s.points_x[i]);
        y0 = std::min<std::int64_t>(y0, s.points_y[i]);
        y1 = std::max<std::int64_t>(y1, s.points_y[i]);
    }
    const std::int64_t m = std::int64_t(std::max(s.pen_properties.width, 0)) / 2 + 1;
    return {float(x0 - m), float(y0 - m), float(x1 - x0 + 2 * m + 1), float(y1 - y0 + 2 * m + 1)};
}

}  // namespace

KVPreviewOverlay::~KVPreviewOverlay() {
    if (timer_ != 0) foundation::RunLoop::main().cancelTimer(timer_);
}

gfx::Rect KVPreviewOverlay::add(const protocol::Preview& preview, double now,
                                const StrokeRenderer& renderer, const Layers& layers) {
    const KVStroke& in = preview.stroke;
    if (const auto done = finished_.find(in.user_name);
        done != finished_.end() && in.client_time <= done->second)
        return {};
    const auto [at, added] = previews_.try_emplace({in.user_name, in.client_time});
    Entry& entry = at->second;
    if (added) {
        entry.stroke = in;
        entry.stroke.points_x.clear();
        entry.stroke.points_y.clear();
    }
    entry.updated = now;
    const std::size_t count = std::min(in.points_x.size(), in.points_y.size());
    // Points the overlay holds already (a batch that came twice) are passed over.
    const std::size_t skip = entry.next > preview.first ? entry.next - preview.first : 0;
    const std::size_t held = entry.stroke.points_x.size();
    for (std::size_t i = skip; i < count; ++i) {
        entry.stroke.points_x.push_back(in.points_x[i]);
        entry.stroke.points_y.push_back(in.points_y[i]);
    }
    if (skip < count) entry.next = preview.first + count;
    placeTag(entry, in.user_name);
    armExpiryCheck();
    const gfx::Rect changed = outward(reachOfPoints(entry.stroke, held));
    if (isEmpty(changed)) return {};
    entry.bounds = unite(entry.bounds, changed);
    redraw(changed, renderer, layers);
    return changed;
}

gfx::Rect KVPreviewOverlay::finish(const KVStroke& stroke, const StrokeRenderer& renderer,
                                   const Layers& layers) {
    std::int64_t& done = finished_[stroke.user_name];
    done = std::max(done, stroke.client_time);
    return remove(
        [&](const Key& key, const Entry&) {
            return key.first == stroke.user_name && key.second <= stroke.client_time;
        },
        renderer, layers);
}

gfx::Rect KVPreviewOverlay::expire(double now, const StrokeRenderer& renderer,
                                   const Layers& layers) {
    return remove([&](const Key&, const Entry& e) { return now - e.updated >= kFadeSeconds; },
                  renderer, layers);
}

gfx::Rect KVPreviewOverlay::clear() {
    gfx::Rect gone;
    for (const auto& [key, entry] : previews_) gone = unite(gone, entry.bounds);
    previews_.clear();
    finished_.clear();
    pixels_.reset();
    pixel_count_ = 0;
    return gone;
}

gfx::Rect KVPreviewOverlay::remove(const std::function<bool(const Key&, const Entry&)>& gone,
                                   const StrokeRenderer& renderer, const Layers& layers) {
    gfx::Rect area;
    for (auto it = previews_.begin(); it != previews_.end();) {
        if (!gone(it->first, it->second)) {
            ++it;
            continue;
        }
        area = unite(area, it->second.bounds);
        it = previews_.erase(it);
    }
    if (previews_.empty()) {
        pixels_.reset();
        pixel_count_ = 0;
    } else if (!isEmpty(area)) {
        // Another stroke in progress may cross the area: its pixels there lose the one gone.
        redraw(area, renderer, layers);
    }
    return area;
}

void KVPreviewOverlay::layersChanged(const gfx::Rect& r, const StrokeRenderer& renderer,
                                     const Layers& layers) {
    if (!previews_.empty()) redraw(outward(r), renderer, layers);
}

// The overlay is the picture composed from the layers with every stroke in progress drawn on
// its own layer, over what that layer holds now: where a finished stroke would be drawn, as the
// last of its layer. It is kept whole while there are previews (the first one composes all of
// it), so that the display may show it anywhere in the strokes' bounds. Drawn by a renderer of
// r alone, whose pixels are the whole renderer's.
void KVPreviewOverlay::redraw(const gfx::Rect& r, const StrokeRenderer& renderer,
                              const Layers& layers) {
    const bool resized = pixel_count_ != renderer.pixelCount();
    if (resized) {
        pixels_ = gfx::allocatePixels(renderer.pixelCount());
        pixel_count_ = renderer.pixelCount();
    }
    const gfx::Rect part = intersect(resized ? renderer.bounds() : outward(r), renderer.bounds());
    if (isEmpty(part)) return;
    const StrokeRenderer within = renderer.within(part);
    const gfx::PixelRect w = within.window();
    if (w.empty()) return;
    const std::size_t n = within.pixelCount();
    const auto offset = [&](std::int64_t y) {
        return std::size_t((w.y + y) * renderer.width() + w.x);
    };
    const auto row = [&](std::int64_t y) { return std::size_t(y * w.width); };
    StrokeRenderer::Layers own{};
    for (std::size_t l = 0; l < scratch_.size(); ++l) {
        scratch_[l].resize(n);
        own[l] = scratch_[l].data();
        for (std::int64_t y = 0; y < w.height; ++y)
            gfx::copyPixels(own[l] + row(y), layers[l] + offset(y), std::size_t(w.width));
    }
    for (const auto& [key, entry] : previews_) {
        const std::int32_t layer = entry.stroke.layer;
        if (layer < 0 || std::size_t(layer) >= own.size() || isEmpty(intersect(entry.bounds, part)))
            continue;
        within.drawStroke(own[std::size_t(layer)], entry.stroke);
    }
    composed_.resize(n);
    within.composeLayers({own[0], own[1], own[2]}, composed_.data(), part);
    for (std::int64_t y = 0; y < w.height; ++y)
        gfx::copyPixels(pixels_.get() + offset(y), composed_.data() + row(y), std::size_t(w.width));
}

std::vector<gfx::Rect> KVPreviewOverlay::areas() const {
    std::vector<gfx::Rect> out;
    for (const auto& [key, entry] : previews_)
        if (!isEmpty(entry.bounds)) out.push_back(entry.bounds);
    return out;
}

std::vector<KVPreviewOverlay::Shown> KVPreviewOverlay::shown() const {
    std::vector<Shown> out;
    for (const auto& [key, entry] : previews_)
        out.push_back({key.first, key.second, entry.stroke, entry.tag ? entry.tag->text() : ""});
    return out;
}

// A small tag with the painter's nickname just past the stroke's tip, above it.
void KVPreviewOverlay::placeTag(Entry& entry, const std::string& user) {
    if (host_ == nullptr || entry.stroke.points_x.empty()) return;
    if (entry.tag == nullptr) {
        entry.tag = std::make_unique<ui::Label>();
        entry.tag->setText(std::string(protocol::nicknameOfUserId(user)).substr(0, 24));
        entry.tag->setFont(10.0f, true);
        entry.tag->setTextColor(gfx::Color::fromRGB(1.0f, 1.0f, 1.0f, 1.0f));
        entry.tag->setTextAlignment(ui::TextAlignment::Center);
        entry.tag->setBackgroundColor(gfx::Color::fromRGB(0.16f, 0.16f, 0.18f, 0.8f));
        entry.tag->setCornerRadius(4.0f);
        host_->addSubview(entry.tag.get());
    }
    const float width = 10.0f + 6.5f * float(entry.tag->text().size());
    const float x = float(entry.stroke.points_x.back()) + 6.0f;
    const float y = float(entry.stroke.points_y.back()) - 20.0f;
    entry.tag->setFrame({x, y, width, 15.0f});
}

void KVPreviewOverlay::armExpiryCheck() {
    if (timer_ != 0 || !check_) return;
    timer_ = foundation::RunLoop::main().scheduleTimer(kExpiryCheck, [this] {
        timer_ = 0;
        check_();
        if (!previews_.empty()) armExpiryCheck();
    });
}
