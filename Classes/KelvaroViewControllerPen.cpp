// The pen dialog and the HSB colour picker: the controls are filled from the canvas's pen and
// read back into it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// Both words carry alpha 255, so comparing a pen's colour with them matches only an opaque black
// or white. White is -1 because all 32 bits are set.
constexpr std::int32_t Black = std::int32_t(0xFF000000u);
constexpr std::int32_t White = -1;

// The pen's colour as the controls show it: alpha is always 1.
gfx::Color colorOfWord(std::int32_t color) {
    const std::array<float, 4> c = penColorComponents(color);
    return gfx::Color::fromRGB(c[0], c[1], c[2], 1.0f);
}

}  // namespace

// The controls are filled from the canvas's pen on each opening, before the dialog appears, so
// slider positions left by a cancelled dialog do not come back.
void KelvaroViewController::showPenPropDialog(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    setColorButton(c->pen_properties.color);
    // The range goes in before the value, so that the value meets the limits it belongs to.
    // loadPen holds a stored pen to the same 1..25 and 0..255; change both places together.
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

// Reads back the width, the density and the layer. The colour is not read here, because the colour
// buttons and the picker write it to the pen as soon as it is chosen.
void KelvaroViewController::applyPenPropDialog(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (pen_width_slider != nullptr) c->pen_properties.width = sliderStep(*pen_width_slider);
    if (pen_density_slider != nullptr) c->pen_properties.density = sliderStep(*pen_density_slider);
    // No segment selected leaves the layer as it is (setLayerIndex refuses the index).
    if (layer_btns != nullptr) c->setLayerIndex(std::uint32_t(layer_btns->selectedSegmentIndex()));
    // A colour joins the recent list when the dialog is accepted, not at each tap, so colours
    // merely tried out in between do not push older ones off.
    rememberColor(c->pen_properties.color);
    // Comes after the sliders are read, since the pen button shows both the width and the density.
    showPenColor();
    dismissModalViewControllerAnimated(true);
}

// The sliders and layer buttons go unread, so their changes are dropped; a colour chosen meanwhile
// is already in the pen and stays.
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
        // Opening the picker changes no colour by itself: the pen keeps its own until
        // applyHSBColorPicker writes a new one.
        case 2:
            if (penpropviewcontroller != nullptr)
                penpropviewcontroller->presentModalViewController_animated(hsbcolorpickercontroller,
                                                                           true);
            break;
        default:
            break;
    }
}

// The argument only picks the segment: 0xFF000000 gives 0, -1 gives 1, and another word such as
// 0xFFFF0000 gives 2. The boxes are painted from the canvas's pen, so a caller with a new colour
// must store it there first.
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
    // This box is more than a display: applyHSBColorPicker takes the picked colour from its
    // background.
    if (penhsbcolbox != nullptr) penhsbcolbox->setBackgroundColor(color);
    showPenColor();
}

// What a stroke of the pen paints on white paper: the colour at the pen's density; the title
// is the pen's width.
void KelvaroViewController::showPenColor() {
    KVCanvas* c = canvas();
    if (c == nullptr || pen_button == nullptr) return;
    const PenProperties& pen = c->pen_properties;
    const gfx::Color ink = colorOfWord(pen.color);
    // The clamp keeps the blend factor within 0..1 whatever density the pen holds.
    const float a = float(std::clamp(pen.density, 0, 255)) / 255.0f;
    // Blends a channel over white. At density 128 the factor is about 0.502, so black ink (0)
    // gives about 0.498, a middle grey, while white ink stays 1 at every density.
    const auto onWhite = [a](float v) { return v * a + (1.0f - a); };
    const gfx::Color color =
        gfx::Color::fromRGB(onWhite(ink.red), onWhite(ink.green), onWhite(ink.blue), 1.0f);
    if (!(pen_button->backgroundColor() == color)) pen_button->setBackgroundColor(color);
    const std::string width = std::to_string(pen.width);
    if (pen_button->title() != width) pen_button->setTitle(width);
}

// Rounds to the nearest whole step, where a plain cast would cut 24.9 down to 24.
int KelvaroViewController::sliderStep(const ui::Slider& slider) {
    return int(std::lround(slider.value()));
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
    // Puts the pen's present colour in the picker's box, so that applying without touching
    // anything gives the same colour back.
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
    // penColorWord sets alpha to 255 itself, so the box's own alpha plays no part.
    c->pen_properties.color = penColorWord(color.red, color.green, color.blue);
    setColorBoxes();
    // Set directly and not through setColorButton, which would move the selection to the black or
    // white segment if the picked colour happened to be one of those.
    if (pen_color_btns != nullptr) pen_color_btns->setSelectedSegmentIndex(2);
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->dismissModalViewControllerAnimated(true);
}

void KelvaroViewController::dismissHSBColorPicker(ui::Object*) {
    if (penpropviewcontroller != nullptr)
        penpropviewcontroller->dismissModalViewControllerAnimated(true);
}

// Keeps the list newest first and free of duplicates: with A, B, C in it, remembering C gives C,
// A, B. Erasing before inserting means a repeated colour moves to the front without costing
// another its place; beyond RecentColorCount the oldest drops off.
void KelvaroViewController::rememberColor(std::int32_t color) {
    recent_colors.erase(std::remove(recent_colors.begin(), recent_colors.end(), color),
                        recent_colors.end());
    recent_colors.insert(recent_colors.begin(), color);
    if (recent_colors.size() > RecentColorCount) recent_colors.resize(RecentColorCount);
    showRecentColors();
}

void KelvaroViewController::showRecentColors() {
    for (std::size_t i = 0; i < recent_color_buttons.size(); ++i) {
        ui::Button* b = recent_color_buttons[i];
        if (b == nullptr) continue;
        // There may be more buttons than colours; the surplus ones are hidden, and keep whatever
        // background they had.
        const bool shown = i < recent_colors.size();
        b->setHidden(!shown);
        if (shown) b->setBackgroundColor(colorOfWord(recent_colors[i]));
    }
}

// The tap leaves the list's order alone, so the buttons do not shift under the finger; the colour
// moves to the front once the dialog is applied.
void KelvaroViewController::recentColorTapped(std::size_t index) {
    KVCanvas* c = canvas();
    if (c == nullptr || index >= recent_colors.size()) return;
    c->pen_properties.color = recent_colors[index];
    setColorButton(c->pen_properties.color);
}

void KelvaroViewController::savePen(foundation::UserDefaults& store) const {
    const KVCanvas* c = canvas();
    if (c == nullptr) return;
    store.setObject_forKey(c->pen_properties.toString(), "PenProperties");
    store.setObject_forKey(std::to_string(c->layer_index), "LayerIndex");
    foundation::UserDefaults::Array colors;
    char word[16];
    for (const std::int32_t color : recent_colors) {
        // Padded to eight digits because loadPen skips words of any other length; the unsigned
        // cast gives white as ffffffff.
        std::snprintf(word, sizeof word, "%08x", unsigned(std::uint32_t(color)));
        colors.emplace_back(word);
    }
    store.setObject_forKey(std::move(colors), "RecentColors");
}

// The dialog's ranges hold for what is read back: a stored pen from elsewhere cannot bring a
// width or density the dialog could not set, and its colour is opaque as every choice is.
void KelvaroViewController::loadPen(const foundation::UserDefaults& store) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (const auto text = store.stringForKey("PenProperties")) {
        PenProperties pen(*text);
        pen.width = std::min(std::max(pen.width, 1), 25);
        pen.density = std::min(std::max(pen.density, 0), 255);
        // Full alpha also lets a stored black or white equal the constants that setColorButton
        // compares with.
        pen.color = std::int32_t(std::uint32_t(pen.color) | 0xFF000000u);
        c->pen_properties = pen;
    }
    if (const auto layer = store.stringForKey("LayerIndex")) {
        // Only these exact one-character texts pass, so the subtraction gives 0, 1 or 2; anything
        // else leaves the current layer.
        if (*layer == "0" || *layer == "1" || *layer == "2")
            c->setLayerIndex(std::uint32_t((*layer)[0] - '0'));
    }
    recent_colors.clear();
    for (const std::string& word :
         store.arrayForKey("RecentColors").value_or(foundation::UserDefaults::Array())) {
        if (recent_colors.size() >= RecentColorCount) break;
        char* end = nullptr;
        const unsigned long v = std::strtoul(word.c_str(), &end, 16);
        // The word must be eight characters long and strtoul must have used them all: "ff00" is
        // too short, and "ff00zz00" stops at the fifth character. A bad word is skipped and the
        // rest are still read.
        if (word.size() != 8 || end != word.c_str() + 8) continue;
        // Alpha is forced before the search for duplicates, so 00ff0000 and ffff0000 count as one
        // colour.
        const auto color = std::int32_t(std::uint32_t(v) | 0xFF000000u);
        if (std::find(recent_colors.begin(), recent_colors.end(), color) == recent_colors.end())
            recent_colors.push_back(color);
    }
    setColorBoxes();
    showRecentColors();
}
