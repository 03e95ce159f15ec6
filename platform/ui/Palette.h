// The toolkit's standard colours, as a phone platform ships its own: every backend draws its
// controls with them (a button's tint, a field's fill, the outline of a slider) and an app's
// layout gives its views the same named colours, so that the controls and the screens around
// them agree on every front end. Constants only; anyone may read them.
#pragma once

#include "platform/graphics/Color.h"

namespace ui::palette {

constexpr gfx::Color rgb(unsigned r, unsigned g, unsigned b) {
    return {float(r) / 255.0f, float(g) / 255.0f, float(b) / 255.0f, 1.0f};
}

inline constexpr gfx::Color Ground = rgb(0xF4, 0xF3, 0xEF);         // behind the screens
inline constexpr gfx::Color Bar = rgb(0xFB, 0xFA, 0xF7);            // status, tool and title bars
inline constexpr gfx::Color Hairline = rgb(0xD9, 0xD6, 0xCF);       // separators, outlines
inline constexpr gfx::Color Text = rgb(0x2B, 0x2A, 0x28);           // body text
inline constexpr gfx::Color SecondaryText = rgb(0x6E, 0x6B, 0x65);  // captions, status line
inline constexpr gfx::Color Tint = rgb(0x2F, 0x6B, 0x7F);           // controls' accent
inline constexpr gfx::Color OnTint = rgb(0xFF, 0xFF, 0xFF);         // text on the tint
inline constexpr gfx::Color Pressed = rgb(0xE4, 0xE9, 0xEA);        // a control under the finger
inline constexpr gfx::Color Field = rgb(0xFF, 0xFF, 0xFF);          // text fields and lists

}  // namespace ui::palette
