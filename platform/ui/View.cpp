/*
 * Keeps a tree of views as plain state and reports changes to a hook, storing the new value before
 * the hook is called. Points travel between views by way of the root: toSuperview carries them up
 * level by level and fromSuperview brings them down. The two sides of a parent and child link are
 * changed together, and the destructor cuts what is left of them. Redraw requests gather in a
 * bounded list until clearNeedsDisplay empties it.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include "platform/ui/ViewController.h"

namespace ui {

View::View(const gfx::Rect& frame) : frame_(frame) {
    // Room for the full list is taken here, so the later push_back never has to reallocate.
    areas_.reserve(kMaxAreas);
}

View::~View() {
    // The parent's hook hears of the removal; the subviews just lose their back pointer, without a
    // call to their hooks.
    removeFromSuperview();
    for (View* v : subviews_) v->superview_ = nullptr;
    if (viewController_ != nullptr) viewController_->view_ = nullptr;
}

void View::setFrame(const gfx::Rect& frame) {
    frame_ = frame;
    changed(Change::Geometry);
}

gfx::Point View::center() const {
    return {frame_.x + frame_.width / 2.0f, frame_.y + frame_.height / 2.0f};
}

void View::setCenter(gfx::Point c) {
    frame_.x = c.x - frame_.width / 2.0f;
    frame_.y = c.y - frame_.height / 2.0f;
    changed(Change::Geometry);
}

void View::setTransform(const gfx::AffineTransform& t) {
    transform_ = t;
    changed(Change::Geometry);
}

void View::setToolTip(std::string text) {
    toolTip_ = std::move(text);
    changed(Change::Appearance);
}

void View::setHidden(bool hidden) {
    hidden_ = hidden;
    changed(Change::Hidden);
}

void View::setBackgroundColor(const gfx::Color& c) {
    background_ = c;
    changed(Change::Appearance);
}

void View::setCornerRadius(float radius) {
    cornerRadius_ = radius;
    changed(Change::Appearance);
}

void View::setBorder(float width, const gfx::Color& color) {
    borderWidth_ = width;
    borderColor_ = color;
    changed(Change::Appearance);
}

// The transform acts about the centre: own point p lands at centre + T(p - half size).
gfx::Point View::toSuperview(gfx::Point p) const {
    const gfx::Point c = center();
    // With an identity transform and a 100 by 50 frame at (10, 20), own point (0, 0) is (-50, -25)
    // from the centre (60, 45) and lands at (10, 20).
    const gfx::Point t =
        gfx::apply(transform_, {p.x - frame_.width / 2.0f, p.y - frame_.height / 2.0f});
    return {c.x + t.x, c.y + t.y};
}

gfx::Point View::fromSuperview(gfx::Point q) const {
    const gfx::AffineTransform& m = transform_;
    const gfx::Point c = center();
    const double vx = double(q.x) - c.x - m.tx, vy = double(q.y) - c.y - m.ty;
    const double det = double(m.a) * m.d - double(m.b) * m.c;
    // A transform that flattens the view has no inverse; its points all stand at the centre.
    if (det == 0.0) return {frame_.width / 2.0f, frame_.height / 2.0f};
    // Inverts the 2 by 2 part after centre and translation are taken off: with a = d = 2 and b = c
    // = 0, det is 4 and vx = 10 gives px = 20 / 4 = 5.
    const double px = (double(m.d) * vx - double(m.c) * vy) / det;
    const double py = (double(m.a) * vy - double(m.b) * vx) / det;
    return {float(px + frame_.width / 2.0), float(py + frame_.height / 2.0)};
}

gfx::Point View::convertPoint_toView(gfx::Point p, const View* view) const {
    // The loop stops at the root without applying the root's own frame, so p ends in the root's
    // own coordinates.
    for (const View* v = this; v->superview_ != nullptr; v = v->superview_) p = v->toSuperview(p);
    return view != nullptr ? view->convertPoint_fromView(p, nullptr) : p;
}

gfx::Point View::convertPoint_fromView(gfx::Point p, const View* view) const {
    if (view != nullptr) p = view->convertPoint_toView(p, nullptr);
    // The recursion climbs to the root first, then undoes one level at a time on the way back,
    // outermost first.
    return superview_ != nullptr ? fromSuperview(superview_->convertPoint_fromView(p, nullptr)) : p;
}

void View::drawRect(const gfx::Rect&, Painter&) {}

Responder* View::nextResponder() const {
    if (viewController_ != nullptr) return viewController_;
    return superview_;
}

void View::addSubview(View* v) {
    insertSubview_atIndex(v, subviews_.size());
}

void View::insertSubview_atIndex(View* v, std::size_t index) {
    if (v == nullptr || v == this) return;
    v->removeFromSuperview();
    // Clamped after the removal, since a move within the same parent shortens the list: with three
    // subviews, index 3 becomes 2.
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + std::ptrdiff_t(index), v);
    v->superview_ = this;
    changed(Change::Subviews);
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (parent == nullptr) return;
    auto& siblings = parent->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    superview_ = nullptr;
    parent->changed(Change::Subviews);
}

void View::setNeedsDisplay() {
    needsWhole_ = true;
    changed(Change::Display);
}

void View::setNeedsDisplayInRect(const gfx::Rect& r) {
    // The negated comparisons turn away NaN as well as zero and negative sizes.
    if (!(r.width > 0.0f) || !(r.height > 0.0f)) return;
    const float x0 = std::max(r.x, 0.0f), y0 = std::max(r.y, 0.0f);
    const float x1 = std::min(r.x + r.width, frame_.width);
    const float y1 = std::min(r.y + r.height, frame_.height);
    if (!(x1 > x0) || !(y1 > y0)) return;
    gfx::Rect cut{x0, y0, x1 - x0, y1 - y0};
    if (areas_.size() == kMaxAreas) {
        for (const gfx::Rect& a : areas_) {
            // The far edges are taken before cut.x and cut.y move, because the old width and
            // height count from the old origin.
            const float ax1 = std::max(cut.x + cut.width, a.x + a.width);
            const float ay1 = std::max(cut.y + cut.height, a.y + a.height);
            cut.x = std::min(cut.x, a.x), cut.y = std::min(cut.y, a.y);
            cut.width = ax1 - cut.x, cut.height = ay1 - cut.y;
        }
        areas_.clear();
    }
    // When 16 areas were waiting, the list now holds one box around them and the new one.
    areas_.push_back(cut);
    changed(Change::Display);
}

void View::clearNeedsDisplay() {
    needsWhole_ = false;
    areas_.clear();
}

void View::changed(Change c) {
    if (hook_) hook_(*this, c);
}

}  // namespace ui
