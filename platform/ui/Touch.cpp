#include "platform/ui/Touch.h"

#include "platform/ui/View.h"

namespace ui {

Touch Touch::atPointInView(const View* view, gfx::Point point) {
    return Touch(view != nullptr ? view->convertPoint_toView(point, nullptr) : point);
}

gfx::Point Touch::locationInView(const View* v) const {
    if (v == nullptr) return rootPoint_;
    // Views of another hierarchy take the point as given in the root's coordinates of theirs.
    return v->convertPoint_fromView(rootPoint_, nullptr);
}

}  // namespace ui
