/*
 * Round-trips a 2 by 2 picture of premultiplied ARGB words through the PNG encoder and libpng's
 * reader to check colour and scaling, and checks that writing to an unusable path reports failure
 * with a message.
 */
#include "Classes/render/PngWriter.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>

namespace {

// Decodes PNG bytes with libpng's simplified reader into straight RGBA.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& bytes, png_uint_32& w,
                                 png_uint_32& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // A failed read gives an empty vector and leaves w and h alone; the caller's zeros then fail
    // its size assertions before any pixel is indexed.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
    w = image.width;
    h = image.height;
    return rgba;
}

std::uint32_t argbPixel(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::array<std::uint8_t, 4> bytes = {a, r, g, b};
    std::uint32_t word;
    // Copying bytes puts A, R, G, B in memory in that order whatever the machine's byte order.
    std::memcpy(&word, bytes.data(), 4);
    return word;
}

TEST(PngWriter, WritesStraightColourScaledByWholePixels) {
    // Opaque red, half-transparent premultiplied green, transparent, opaque white.
    const std::uint32_t pixels[4] = {argbPixel(255, 255, 0, 0), argbPixel(128, 0, 64, 0),
                                     argbPixel(0, 0, 0, 0), argbPixel(255, 255, 255, 255)};
    png_uint_32 w = 0, h = 0;
    const std::vector<std::uint8_t> rgba = decode(png::encode(pixels, 2, 2, 3), w, h);
    ASSERT_EQ(w, 6u);
    ASSERT_EQ(h, 6u);
    const auto at = [&](int x, int y) {
        const std::uint8_t* p = &rgba[(std::size_t(y) * w + std::size_t(x)) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(2, 2), (std::array<int, 4>{255, 0, 0, 255}));
    // Source pixel (1, 0) starts at x = 3; its green comes back straight as 64 * 255 / 128 =
    // 127.5, rounded to 128.
    EXPECT_EQ(at(3, 0), (std::array<int, 4>{0, 128, 0, 128}));
    // Column 1 / 3 = 0 and row 4 / 3 = 1 give the transparent source pixel.
    EXPECT_EQ(at(1, 4)[3], 0);
    EXPECT_EQ(at(5, 5), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(PngWriter, ReportsAnUnwritablePath) {
    const std::uint32_t pixel = 0xFFFFFFFFu;
    std::string error;
    EXPECT_FALSE(png::writeFile("/nonexistent-dir/x.png", &pixel, 1, 1, 1, error));
    EXPECT_NE(error.find("cannot write /nonexistent-dir/x.png"), std::string::npos) << error;
}

}  // namespace
