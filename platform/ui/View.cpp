#include "platform/ui/View.h"

#include <algorithm>

namespace ui {

View::View(const gfx::Rect& frame) : frame_(frame) {
    areas_.reserve(kMaxAreas);
}

View::~View() {
    removeFromSuperview();
    for (View* v : subviews_) v->superview_ = nullptr;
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

void View::setHidden(bool hidden) {
    hidden_ = hidden;
    changed(Change::Hidden);
}

void View::setBackgroundColor(const gfx::Color& c) {
    background_ = c;
    changed(Change::Appearance);
}

void View::addSubview(View* v) {
    insertSubview_atIndex(v, subviews_.size());
}

void View::insertSubview_atIndex(View* v, std::size_t index) {
    if (v == nullptr || v == this) return;
    v->removeFromSuperview();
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
    if (!(r.width > 0.0f) || !(r.height > 0.0f)) return;
    const float x0 = std::max(r.x, 0.0f), y0 = std::max(r.y, 0.0f);
    const float x1 = std::min(r.x + r.width, frame_.width);
    const float y1 = std::min(r.y + r.height, frame_.height);
    if (!(x1 > x0) || !(y1 > y0)) return;
    gfx::Rect cut{x0, y0, x1 - x0, y1 - y0};
    if (areas_.size() == kMaxAreas) {
        for (const gfx::Rect& a : areas_) {
            const float ax1 = std::max(cut.x + cut.width, a.x + a.width);
            const float ay1 = std::max(cut.y + cut.height, a.y + a.height);
            cut.x = std::min(cut.x, a.x), cut.y = std::min(cut.y, a.y);
            cut.width = ax1 - cut.x, cut.height = ay1 - cut.y;
        }
        areas_.clear();
    }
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
