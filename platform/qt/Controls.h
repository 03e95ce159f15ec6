// The widgets of the toolkit's labels and controls, drawn by hand in the app's one look.
// A control acts as its toolkit object says: the user's input changes the object's state and
// then fires its action (Control::sendAction); a change made by the code only redraws.
#pragma once

#include "platform/qt/ViewWidget.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"

namespace qtui {

class LabelWidget final : public ViewWidget {
  public:
    LabelWidget(ui::Label& label, Binder& binder);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Fires on a touch that ends where it began; shows itself pressed while the finger is on it.
class ButtonWidget final : public ViewWidget {
  public:
    ButtonWidget(ui::Button& button, Binder& binder);

  protected:
    void pointer(Phase phase, QPointF position) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool pressed_ = false;
};

// A touch that ends on the segment where it began selects it; the action fires only when the
// selection changes.
class SegmentedWidget final : public ViewWidget {
  public:
    SegmentedWidget(ui::SegmentedControl& control, Binder& binder);

  protected:
    void pointer(Phase phase, QPointF position) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int segmentAt(QPointF position) const;
    int pressed_ = ui::SegmentedControl::kNoSegment;
};

// A touch anywhere on the track moves the thumb there and drags it; each change of the value
// fires the action at once.
class SliderWidget final : public ViewWidget {
  public:
    SliderWidget(ui::Slider& slider, Binder& binder);

  protected:
    void pointer(Phase phase, QPointF position) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // The thumb's travel, in points of the slider.
    double trackLeft() const;
    double trackRight() const;
    bool dragging_ = false;
};

}  // namespace qtui
