// The HSB colour picker's views. HSBColorPicker is the plain container the layout puts them
// in; HueLine shows every hue side by side and sets the hue slider from a tap; SatBriBox shows
// every saturation and brightness of the slider's hue and sets the colour box to the colour
// under the finger. The slider and the colour box are the layout's, shared with the view
// controller; these views only point at them. The only state of the picker is the slider's
// value and the colour box's background colour.
#pragma once

#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Pixel.h"
#include "platform/ui/Painter.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

class HSBColorPicker : public ui::View {
  public:
    using ui::View::View;
};

class SatBriBox : public ui::View {
  public:
    using ui::View::View;

    ui::Slider* hue_slider = nullptr;  // not owned
    ui::View* pencolbox = nullptr;     // not owned

    // The hue changed: the field is drawn again. Serves as the hue slider's action.
    void hueChanged(ui::Object* sender);
    // The colour box takes the colour under p (own coordinates): saturation p.x / width,
    // brightness (height - p.y) / height. Points beyond the edges give values beyond [0, 1],
    // which the colour clamps per component.
    void touchAt(gfx::Point p);

    void touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event* event) override;
    void touchesMoved_withEvent(const ui::TouchSet& touches, const ui::Event* event) override;
    // The end of a touch changes nothing, and goes no further.
    void touchesEnded_withEvent(const ui::TouchSet&, const ui::Event*) override {}
    void touchesCancelled_withEvent(const ui::TouchSet&, const ui::Event*) override {}
    // The whole field as one image of kFieldSteps × kFieldSteps pixels drawn over the bounds:
    // neighbouring pixels differ by at most one level of a colour byte, so that no step shows
    // at any scale. Made again only when the hue changed.
    static constexpr int kFieldSteps = 256;
    void drawRect(const gfx::Rect& r, ui::Painter& painter) override;

  private:
    std::vector<gfx::Pixel> field_;
    float fieldHue_ = -1.0f;  // the hue field_ shows; none at first
};

class HueLine : public ui::View {
  public:
    using ui::View::View;

    ui::Slider* hue_slider = nullptr;  // not owned
    SatBriBox* satbribox = nullptr;    // not owned

    // The hue becomes x / width of the touch; later moves of the same touch change nothing.
    void touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event* event) override;
    void touchesMoved_withEvent(const ui::TouchSet&, const ui::Event*) override {}
    void touchesEnded_withEvent(const ui::TouchSet&, const ui::Event*) override {}
    void touchesCancelled_withEvent(const ui::TouchSet&, const ui::Event*) override {}
    // One column a point wide for each whole point of the width, hue rising to the right.
    void drawRect(const gfx::Rect& r, ui::Painter& painter) override;
};
