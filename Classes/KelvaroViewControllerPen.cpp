// The pen dialog and the HSB colour picker: the controls are filled from the canvas's pen and
// read back into it.
#include <array>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"

namespace {

constexpr std::int32_t Black = std::int32_t(0xFF000000u);
constexpr std::int32_t White = -1;

// The pen's colour as the controls show it: alpha is always 1.
gfx::Color colorOfWord(std::int32_t color) {
    const std::array<float, 4> c = penColorComponents(color);
    return gfx::Color::fromRGB(c[0], c[1], c[2], 1.0f);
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
    const gfx::HSB hsb = colorOfWord(c->pen_properties.color).toHSB();
    if (hsb.saturation > 0.0f && hue_slider != nullptr) hue_slider->setValue(hsb.hue);
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->presentModalViewController_animated(hsbcolorpickercontroller, true);
}

void KelvaroViewController::applyHSBColorPicker(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr || penhsbcolbox == nullptr) return;
    const gfx::Color color = penhsbcolbox->backgroundColor();
    c->pen_properties.color = penColorWord(color.red, color.green, color.blue);
    setColorBoxes();
    if (pen_color_btns != nullptr) pen_color_btns->setSelectedSegmentIndex(2);
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->dismissModalViewControllerAnimated(true);
}

void KelvaroViewController::dismissHSBColorPicker(ui::Object*) {
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->dismissModalViewControllerAnimated(true);
}
