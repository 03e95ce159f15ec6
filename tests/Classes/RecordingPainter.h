// A painter for the views' drawing tests: it records every fill and image drawn.
#pragma once

#include <vector>

#include "platform/ui/Painter.h"

struct RecordingPainter : ui::Painter {
    struct Fill {
        gfx::Rect rect;
        gfx::Color color;
    };
    struct Drawn {
        gfx::Image image;
        gfx::Rect rect;
    };
    gfx::Color color;
    std::vector<Fill> fills;
    std::vector<Drawn> images;

    void setFillColor(const gfx::Color& c) override { color = c; }
    void fillRect(const gfx::Rect& r) override { fills.push_back({r, color}); }
    void drawImage(const gfx::Image& image, const gfx::Rect& r) override {
        images.push_back({image, r});
    }
};
