// Cases shared by the view controller's headless tests and the screens' tests through the real
// widgets, so that both levels check the same table.
#pragma once

#include <cstdint>

#include "Classes/KVStroke.h"

namespace testsupport {

// The pen colour (0xRRGGBB) and the hue the colour picker opens with for it.
struct HueCase {
    std::uint32_t color;
    float hue;
};
inline constexpr HueCase HueSeeding[] = {{0xFF0000, 0.0f},     {0x00FF00, 1.0f / 3},
                                         {0x0000FF, 2.0f / 3}, {0xFF00FF, 5.0f / 6},
                                         {0xFFFF00, 1.0f / 6}, {0x336699, 7.0f / 12}};

// A stroke as a saved history holds it: another user's, returned by the server, black, opaque,
// 9 wide, from (100, 200) to (140, 200) on layer 0.
inline KVStroke savedStroke() {
    KVStroke s;
    s.user_name = "lemon@1";
    s.client_time = 5;
    s.server_time = 7;
    s.pen_properties.width = 9;
    s.pen_properties.density = 255;
    s.points_x = {100, 140};
    s.points_y = {200, 200};
    return s;
}

}  // namespace testsupport
