// PNG encoding of canvas pictures, for kelvaro-render and the server's picture endpoint.
// Takes pixels in the canvas layout (bytes alpha, red, green, blue in memory, premultiplied)
// and writes straight RGBA, each pixel enlarged to scale × scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace png {

// pixels: width × height pixels, row-major, top row first; stays owned by the caller.
// Returns the PNG file's bytes; empty only if libpng itself fails.
std::vector<std::uint8_t> encode(const std::uint32_t* pixels, int width, int height, int scale = 1);

// Writes encode(...) to path; false, with `error` saying why, when the file cannot be written.
bool writeFile(const std::string& path, const std::uint32_t* pixels, int width, int height,
               int scale, std::string& error);

}  // namespace png
