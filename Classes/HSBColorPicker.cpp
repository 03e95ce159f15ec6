/*
 * Hue, saturation and brightness are turned into colours here, both for painting the two fields
 * and for answering touches on them. A tap on the hue strip writes the slider and asks the
 * saturation and brightness field to redraw; a touch on that field reads the slider again and
 * writes the colour box. The field's pixels are cached per hue, so the views hand no hue to each
 * other.
 */
#include "Classes/HSBColorPicker.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/graphics/Color.h"
#include "platform/graphics/Image.h"

void SatBriBox::hueChanged(ui::Object*) {
    setNeedsDisplay();
}

void SatBriBox::touchAt(gfx::Point p) {
    const gfx::Rect b = bounds();
    if (hue_slider == nullptr || pencolbox == nullptr) return;
    const float hue = hue_slider->value();
    const float saturation = p.x / b.width;
    // View y grows downwards, hence the flip: in a 200 × 100 field, a touch at (50, 25) gives
    // saturation 0.25 and brightness 0.75.
    const float brightness = (b.height - p.y) / b.height;
    pencolbox->setBackgroundColor(gfx::Color::fromHSB(hue, saturation, brightness, 1.0f));
}

void SatBriBox::touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event*) {
    if (const ui::Touch* t = touches.anyObject()) touchAt(t->locationInView(this));
}

void SatBriBox::touchesMoved_withEvent(const ui::TouchSet& touches, const ui::Event* event) {
    touchesBegan_withEvent(touches, event);
}

// Column i is saturation i / (steps - 1), row j brightness 1 - j / (steps - 1): the edges are
// the extremes that a touch at the field's edges gives.
void SatBriBox::drawRect(const gfx::Rect&, ui::Painter& painter) {
    if (hue_slider == nullptr) return;
    const gfx::Rect b = bounds();
    // The negated tests turn away NaN sizes as well as empty ones.
    if (!(b.width > 0.0f) || !(b.height > 0.0f)) return;
    const float hue = hue_slider->value();
    constexpr int n = kFieldSteps;
    // Only the hue keys the cache: a resized view stretches the same pixels.
    if (field_.empty() || hue != fieldHue_) {
        field_.resize(std::size_t(n) * n);
        const auto byte = [](float v) {
            return unsigned(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        };
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const gfx::Color c =
                    gfx::Color::fromHSB(hue, float(i) / (n - 1), 1.0f - float(j) / (n - 1), 1.0f);
                field_[std::size_t(j) * n + std::size_t(i)] =
                    gfx::makePixel(255, byte(c.red), byte(c.green), byte(c.blue));
            }
        }
        fieldHue_ = hue;
    }
    painter.drawImage(gfx::Image{field_.data(), n, n, n}, {0.0f, 0.0f, b.width, b.height});
}

void HueLine::touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event*) {
    const ui::Touch* t = touches.anyObject();
    if (t == nullptr || hue_slider == nullptr) return;
    hue_slider->setValue(t->locationInView(this).x / bounds().width);
    // No hue is passed: drawRect reads the slider, so the slider is set first.
    if (satbribox != nullptr) satbribox->hueChanged(nullptr);
}

void HueLine::drawRect(const gfx::Rect&, ui::Painter& painter) {
    const std::int32_t wi = gfx::truncToInt(bounds().width);
    const std::int32_t hi = gfx::truncToInt(bounds().height);
    for (std::int32_t i = 0; i < wi; ++i) {
        // Dividing by wi matches the touch mapping: at width 200, column 50 shows hue 0.25, which
        // a tap at x = 50 sets.
        painter.setFillColor(gfx::Color::fromHSB(float(i) / float(wi), 1.0f, 1.0f, 1.0f));
        painter.fillRect({float(i), 0.0f, 1.0f, float(hi)});
    }
}
