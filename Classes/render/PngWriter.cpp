/*
 * Turns premultiplied canvas pixels into a PNG in memory and, when asked, puts it in a file. The
 * encoder lets libpng push its output through a callback into a byte vector, converting each
 * source row to straight alpha, widening it into one reused row buffer and writing that row once
 * per unit of scale. The file path encodes first and opens the file only when there are bytes, so
 * a failed encode leaves a file already at the path untouched.
 */
#include "Classes/render/PngWriter.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace png {

namespace {

// The io pointer is the output vector that encode registers with png_set_write_fn.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

// One premultiplied pixel (memory order A, R, G, B) as straight R, G, B, A.
void unpremultiply(const std::uint8_t* argb, std::uint8_t* rgba) {
    const unsigned a = argb[0];
    for (int c = 0; c < 3; ++c) {
        const unsigned v = argb[1 + c];
        // Adding a / 2 rounds to nearest: a 128 and v 64 give (16320 + 64) / 128 = 128. Zero alpha
        // gives black instead of dividing by zero.
        const unsigned straight = a == 0 ? 0u : (v * 255u + a / 2u) / a;
        // A channel larger than its alpha would pass 255 (a 100, v 200 gives 510) and wrap in the
        // byte.
        rgba[c] = std::uint8_t(straight > 255u ? 255u : straight);
    }
    rgba[3] = std::uint8_t(a);
}

}  // namespace

std::vector<std::uint8_t> encode(const std::uint32_t* pixels, int width, int height, int scale) {
    std::vector<std::uint8_t> out;
    if (scale < 1) scale = 1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return out;
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(scale) * 4u);
    // libpng reports an error by jumping back here, so this must be set before the calls that
    // write. Whatever was already appended to out is dropped.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return {};
    }
    png_set_write_fn(png, &out, appendBytes, noFlush);
    png_set_IHDR(png, info, png_uint_32(width * scale), png_uint_32(height * scale), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const auto* src =
            reinterpret_cast<const std::uint8_t*>(pixels + std::size_t(y) * std::size_t(width));
        std::uint8_t* dst = row.data();
        for (int x = 0; x < width; ++x) {
            std::uint8_t rgba[4];
            unpremultiply(src + 4 * x, rgba);
            for (int k = 0; k < scale; ++k, dst += 4) std::memcpy(dst, rgba, 4);
        }
        for (int k = 0; k < scale; ++k) png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

bool writeFile(const std::string& path, const std::uint32_t* pixels, int width, int height,
               int scale, std::string& error) {
    const std::vector<std::uint8_t> bytes = encode(pixels, width, height, scale);
    if (bytes.empty()) {
        error = "cannot encode the picture";
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         std::fclose);
    if (!file) {
        error = std::string("cannot write ") + path + ": " + std::strerror(errno);
        return false;
    }
    // The flush brings out write errors still held in the stdio buffer, since the result of fclose
    // is discarded by the unique_ptr.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
        std::fflush(file.get()) != 0) {
        error = std::string("cannot write ") + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace png
