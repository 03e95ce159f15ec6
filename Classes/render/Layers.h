// The canvas's layers, bottom to top: how each is composed over the ones below it, what it holds
// before any stroke, and what the pen dialog calls it. The renderer's backgrounds and
// compositing, the canvas, the pen preview and the layer buttons all read this one table.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/graphics/Blend.h"
#include "platform/graphics/Pixel.h"

struct LayerStyle {
    gfx::BlendMode mode;
    gfx::Pixel background;
    const char* label;  // the layer's segment title, its number first
};

inline constexpr std::array<LayerStyle, 3> kLayerStyles{{
    {gfx::BlendMode::Normal, gfx::kOpaqueWhite, "1 Normal"},
    {gfx::BlendMode::Multiply, gfx::kOpaqueWhite, "2 Multiply"},
    {gfx::BlendMode::Screen, gfx::kOpaqueBlack, "3 Screen"},
}};

// The modes alone, in layer order, as compositing takes them.
inline constexpr std::array<gfx::BlendMode, kLayerStyles.size()> kLayerModes = [] {
    std::array<gfx::BlendMode, kLayerStyles.size()> modes{};
    for (std::size_t i = 0; i < modes.size(); ++i) modes[i] = kLayerStyles[i].mode;
    return modes;
}();

inline std::vector<std::string> layerLabels() {
    std::vector<std::string> labels;
    for (const LayerStyle& layer : kLayerStyles) labels.emplace_back(layer.label);
    return labels;
}
