// A continuous value between a minimum and a maximum.
#pragma once

#include "platform/ui/Control.h"

namespace ui {

class Slider : public Control {
  public:
    using Control::Control;

    // Always within [minimumValue, maximumValue]; setValue clamps, NaN is ignored.
    float value() const { return value_; }
    void setValue(float v);
    float minimumValue() const { return min_; }
    float maximumValue() const { return max_; }
    // A bound that passes the other moves it along; the value is clamped into the range.
    void setMinimumValue(float v);
    void setMaximumValue(float v);

  private:
    float value_ = 0.0f;
    float min_ = 0.0f;
    float max_ = 1.0f;
};

}  // namespace ui
