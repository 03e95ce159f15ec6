// The pen dialog and the HSB colour picker: the controls are filled from the canvas's pen and
// read back into it.
#include <algorithm>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"

namespace {

constexpr std::int32_t Black = std::int32_t(0xFF000000u);
constexpr std::int32_t White = -1;

// The pen's colour word (0xAARRGGBB) as float components; alpha is always 1.
gfx::Color colorOfWord(std::int32_t color) {
    const auto c = std::uint32_t(color);
    return gfx::Color::fromRGB(float((c & 0xFF0000u) / 16711680.0), float((c & 0xFF00u) / 65280.0),
                               float((c & 0xFFu) / 255.0), 1.0f);
}

// A component in [0, 1] as a byte: the float product truncated toward zero, so that every byte
// turned into a component by colorOfWord comes back unchanged.
std::uint32_t byteOfComponent(float v) {
    const std::int32_t b = gfx::truncToInt(v * 255.0f);
    return std::uint32_t(b < 0 ? 0 : b > 255 ? 255 : b);
}

std::int32_t wordOfColor(const gfx::Color& c) {
    return std::int32_t(0xFF000000u | byteOfComponent(c.red) << 16 | byteOfComponent(c.green) << 8 |
                        byteOfComponent(c.blue));
}

}  // namespace

void KelvaroViewController::showPenPropDialog(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    setColorButton(c->pen_properties.color);
    if (pen_width_slider != nullptr) {
        pen_width_slider->setMinimumValue(1.0f);
        pen_width_slider->setMaximumValue(25.0f);
        pen_width_slider->setValue(float(c->pen_properties.width));
    }
    if (pen_density_slider != nullptr) {
        pen_density_slider->setMinimumValue(0.0f);
        pen_density_slider->setMaximumValue(255.0f);
        pen_density_slider->setValue(float(c->pen_properties.density));
    }
    if (layer_btns != nullptr) layer_btns->setSelectedSegmentIndex(int(c->layer_index));
    presentModalViewController_animated(penpropviewcontroller, true);
}

void KelvaroViewController::applyPenPropDialog(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (pen_width_slider != nullptr)
        c->pen_properties.width = gfx::truncToInt(pen_width_slider->value());
    if (pen_density_slider != nullptr)
        c->pen_properties.density = gfx::truncToInt(pen_density_slider->value());
    // No segment selected leaves the layer as it is (setLayerIndex refuses the index).
    if (layer_btns != nullptr) c->setLayerIndex(std::uint32_t(layer_btns->selectedSegmentIndex()));
    dismissModalViewControllerAnimated(true);
}

void KelvaroViewController::dismissPenPropDialog(ui::Object*) {
    dismissModalViewControllerAnimated(true);
}

void KelvaroViewController::penRadioButtonPressed(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr || pen_color_btns == nullptr) return;
    switch (pen_color_btns->selectedSegmentIndex()) {
        case 0:
            c->pen_properties.color = Black;
            setColorBoxes();
            break;
        case 1:
            c->pen_properties.color = White;
            setColorBoxes();
            break;
        case 2:
            if (penpropviewcontroller != nullptr)
                penpropviewcontroller->presentModalViewController_animated(hsbcolorpickercontroller,
                                                                           true);
            break;
        default:
            break;
    }
}

void KelvaroViewController::setColorButton(std::int32_t color) {
    if (pen_color_btns != nullptr)
        pen_color_btns->setSelectedSegmentIndex(color == Black ? 0 : color == White ? 1 : 2);
    setColorBoxes();
}

void KelvaroViewController::setColorBoxes() {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    const gfx::Color color = colorOfWord(c->pen_properties.color);
    if (pendlgcolbox != nullptr) pendlgcolbox->setBackgroundColor(color);
    if (penhsbcolbox != nullptr) penhsbcolbox->setBackgroundColor(color);
    showPenColor();
}

void KelvaroViewController::showPenColor() {
    KVCanvas* c = canvas();
    if (c == nullptr || pen_button == nullptr) return;
    const gfx::Color color = colorOfWord(c->pen_properties.color);
    if (!(pen_button->backgroundColor() == color)) pen_button->setBackgroundColor(color);
}

// Only the hue is seeded, from the pen's colour; a grey (black and white included) has none and
// leaves the slider where it was.
void KelvaroViewController::showHSBColorPicker(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (hue_slider != nullptr) {
        hue_slider->setMinimumValue(0.0f);
        hue_slider->setMaximumValue(1.0f);
    }
    setColorBoxes();
    const gfx::Color rgb = colorOfWord(c->pen_properties.color);
    const float r = rgb.red, g = rgb.green, b = rgb.blue;
    const float mx = std::max(std::max(r, g), b);
    const float mn = std::min(std::min(r, g), b);
    if (mx > mn && hue_slider != nullptr) {
        float h = 0.0f;
        if (mx == r)
            h = (g - b) / (mx - mn) + 0.0f;
        else if (mx == g)
            h = (b - r) / (mx - mn) + 2.0f;
        else
            h = (r - g) / (mx - mn) + 4.0f;
        if (h < 0.0f) h += 6.0f;
        hue_slider->setValue(h / 6.0f);
    }
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->presentModalViewController_animated(hsbcolorpickercontroller, true);
}

void KelvaroViewController::applyHSBColorPicker(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr || penhsbcolbox == nullptr) return;
    c->pen_properties.color = wordOfColor(penhsbcolbox->backgroundColor());
    setColorBoxes();
    if (pen_color_btns != nullptr) pen_color_btns->setSelectedSegmentIndex(2);
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->dismissModalViewControllerAnimated(true);
}

void KelvaroViewController::dismissHSBColorPicker(ui::Object*) {
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->dismissModalViewControllerAnimated(true);
}
