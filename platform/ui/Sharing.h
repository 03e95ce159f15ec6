// Handing things out of the app: the pasteboard that other apps paste from, a save panel that
// asks where a file goes, writing a picture as a PNG file, and reading one that came in. The
// backend installs what its platform offers; without one the pasteboard is the process's own,
// no panel is shown (nothing is chosen) and no picture can be written or read. User-interface
// thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"

namespace ui {

// Where a picture goes and at which of the offered sizes (pixels a point).
struct SavePlace {
    std::string path;
    int scale = 1;
};

struct SharingServices {
    std::function<void(const std::string& text)> copyText;
    std::function<std::string()> pastedText;
    // Asks where a picture named `suggested` goes, and at which of `scales` (1 when none is
    // offered): `chosen` hears the answer, during the call or later from the run loop (a
    // browser's menu), and is never called when the user cancels.
    std::function<void(const std::string& suggested, const std::vector<int>& scales,
                       std::function<void(const SavePlace&)> chosen)>
        askSavePath;
    // The image's pixels (premultiplied, as the canvas keeps them) as a PNG file at path.
    std::function<bool(const gfx::Image& image, const std::string& path)> writePNG;
    // The pixels of a PNG file's bytes (premultiplied, as the canvas keeps them): `decoded`
    // hears an image over them, valid during the call only, or null when the bytes are no
    // picture; during the call or later from the run loop (a browser decodes in the
    // background).
    using Decoded = std::function<void(const gfx::Image* image)>;
    std::function<void(std::string png, Decoded decoded)> readPNG;
};

// Installs the backend's services; a member left empty keeps the default. Returns the ones
// there were, to put back.
SharingServices setSharingServices(SharingServices services);
const SharingServices& sharingServices();

}  // namespace ui
