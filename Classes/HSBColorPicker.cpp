#include "Classes/HSBColorPicker.h"

#include "platform/graphics/Color.h"

void SatBriBox::hueChanged(ui::Object*) {
    setNeedsDisplay();
}

void SatBriBox::touchAt(gfx::Point p) {
    const gfx::Rect b = bounds();
    if (hue_slider == nullptr || pencolbox == nullptr) return;
    const float hue = hue_slider->value();
    const float saturation = p.x / b.width;
    const float brightness = (b.height - p.y) / b.height;
    pencolbox->setBackgroundColor(gfx::Color::fromHSB(hue, saturation, brightness, 1.0f));
}

void SatBriBox::touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event*) {
    if (const ui::Touch* t = touches.anyObject()) touchAt(t->locationInView(this));
}

void SatBriBox::touchesMoved_withEvent(const ui::TouchSet& touches, const ui::Event* event) {
    touchesBegan_withEvent(touches, event);
}

void SatBriBox::drawRect(const gfx::Rect&, ui::Painter& painter) {
    if (hue_slider == nullptr) return;
    const float hue = hue_slider->value();
    const float w = bounds().width, h = bounds().height;
    const float dx = w / 50.0f, dy = h / 50.0f;
    if (!(dx > 0.0f) || !(dy > 0.0f)) return;
    for (float y = 0.0f; y < h; y += dy) {
        for (float x = 0.0f; x < w; x += dx) {
            painter.setFillColor(gfx::Color::fromHSB(hue, x / w, (h - y) / h, 1.0f));
            painter.fillRect({x, y, dx, dy});
        }
    }
}

void HueLine::touchesBegan_withEvent(const ui::TouchSet& touches, const ui::Event*) {
    const ui::Touch* t = touches.anyObject();
    if (t == nullptr || hue_slider == nullptr) return;
    hue_slider->setValue(t->locationInView(this).x / bounds().width);
    if (satbribox != nullptr) satbribox->hueChanged(nullptr);
}

void HueLine::drawRect(const gfx::Rect&, ui::Painter& painter) {
    const std::int32_t wi = gfx::truncToInt(bounds().width);
    const std::int32_t hi = gfx::truncToInt(bounds().height);
    for (std::int32_t i = 0; i < wi; ++i) {
        painter.setFillColor(gfx::Color::fromHSB(float(i) / float(wi), 1.0f, 1.0f, 1.0f));
        painter.fillRect({float(i), 0.0f, 1.0f, float(hi)});
    }
}
