/*
 * Keeps the value inside its bounds: each bound setter first restores min <= max, which std::clamp
 * requires, then re-clamps through setValue, which also reports.
 */
#include "platform/ui/Slider.h"

#include <algorithm>

namespace ui {

void Slider::setValue(float v) {
    // Only NaN differs from itself.
    if (v != v) return;
    value_ = std::clamp(v, min_, max_);
    changed(Change::Content);
}

void Slider::setMinimumValue(float v) {
    if (v != v) return;
    min_ = v;
    // From range 0 to 1 and value 0.5, a minimum of 5 gives maximum 5 and value 5.
    max_ = std::max(max_, v);
    setValue(value_);
}

void Slider::setMaximumValue(float v) {
    if (v != v) return;
    max_ = v;
    min_ = std::min(min_, v);
    setValue(value_);
}

}  // namespace ui
