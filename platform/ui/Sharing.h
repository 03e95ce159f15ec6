// Handing things out of the app: the pasteboard that other apps paste from, a save panel that
// asks where a file goes, and writing a picture as a PNG file. The backend installs what its
// platform offers; without one the pasteboard is the process's own, no panel is shown (nothing
// is chosen) and no picture can be written. User-interface thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/graphics/Image.h"

namespace ui {

struct SharingServices {
    std::function<void(const std::string& text)> copyText;
    std::function<std::string()> pastedText;
    // The path the user chose for a file named `suggested`; nullopt when cancelled.
    std::function<std::optional<std::string>(const std::string& suggested)> askSavePath;
    // The image's pixels (premultiplied, as the canvas keeps them) as a PNG file at path.
    std::function<bool(const gfx::Image& image, const std::string& path)> writePNG;
};

// Installs the backend's services; a member left empty keeps the default. Returns the ones
// there were, to put back.
SharingServices setSharingServices(SharingServices services);
const SharingServices& sharingServices();

}  // namespace ui
