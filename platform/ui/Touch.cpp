#include "platform/ui/Touch.h"

#include "platform/ui/View.h"

namespace ui {

Touch::Touch(View* view, gfx::Point rootPoint, Phase phase)
    : view_(view), rootPoint_(rootPoint), phase_(phase) {}

Touch Touch::atPointInView(View* view, gfx::Point point, Phase phase) {
    const gfx::Point root = view != nullptr ? view->convertPoint_toView(point, nullptr) : point;
    return Touch(view, root, phase);
}

gfx::Point Touch::locationInView(const View* v) const {
    if (v == nullptr) return rootPoint_;
    // Views of another hierarchy take the point as given in the root's coordinates of theirs.
    return v->convertPoint_fromView(rootPoint_, nullptr);
}

}  // namespace ui
