#include "Classes/PenProperties.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "tests/Classes/StreamReference.h"

namespace {

struct PenCase {
    const char* text;
    std::uint32_t color;
    std::int32_t width, density;
};

TEST(PenPropertiesReader, GivesTheTabledPens) {
    const PenCase cases[] = {
        {"", 0xFF000000u, 3, 128},
        {"width=7", 0xFF000000u, 7, 128},
        {"density=40,color=ff", 0x000000FFu, 3, 40},
        {"=5,width", 0xFF000000u, 3, 128},
        {"color=,width=x9", 0xFF000000u, 3, 128},
        {"width=12abc", 0xFF000000u, 12, 128},
        {"color=Ff", 0x000000FFu, 3, 128},
        {"width=2,width=6", 0xFF000000u, 6, 128},
        // Keys compare exactly: no trimming, case-sensitive.
        {" width=9,Width=8,width =7", 0xFF000000u, 3, 128},
        // The value may hold further "=" and white space before the number.
        {"width= \t5=6,density=+9", 0xFF000000u, 5, 9},
        // A value without a number keeps an earlier value of the same key.
        {"width=4,width=-", 0xFF000000u, 4, 128},
        {"color=0,density=-3", 0u, 3, -3},
        // Numbers that do not fit saturate, as stream extraction does.
        {"width=99999999999,density=-99999999999", 0xFF000000u, 2147483647, -2147483648},
        {"color=123456789", 0xFFFFFFFFu, 3, 128},
        // The hexadecimal reader takes a sign and a "0x" prefix like stream extraction.
        {"color=-1", 0xFFFFFFFFu, 3, 128},
        {"color=0xff00", 0x0000FF00u, 3, 128},
        {"color=0x", 0xFF000000u, 3, 128},
        {"color=00ff", 0x000000FFu, 3, 128},
        {"color=0x0xff", 0u, 3, 128},
        {"color=0xx5", 0xFF000000u, 3, 128},
        {"color=+0X5", 0x5u, 3, 128},
        {"color=-ff", 0xFFFFFF01u, 3, 128},
    };
    for (const PenCase& c : cases) {
        const PenProperties pen{std::string_view(c.text)};
        EXPECT_EQ(std::uint32_t(pen.color), c.color) << '"' << c.text << '"';
        EXPECT_EQ(pen.width, c.width) << '"' << c.text << '"';
        EXPECT_EQ(pen.density, c.density) << '"' << c.text << '"';
        EXPECT_EQ(pen, reference::pen(c.text)) << '"' << c.text << '"';
    }
}

TEST(PenPropertiesWriter, WritesLowercaseHexWithoutLeadingZeros) {
    const struct {
        std::uint32_t color;
        std::int32_t width, density;
        const char* text;
    } cases[] = {
        {0xFF000000u, 3, 128, "color=ff000000,width=3,density=128"},
        {0x000000FFu, 1, 0, "color=ff,width=1,density=0"},
        {0u, -5, -1, "color=0,width=-5,density=-1"},
        {0xFFFFFFFFu, 25, 255, "color=ffffffff,width=25,density=255"},
        {0x0A0B0C0Du, 2147483647, -2147483647 - 1,
         "color=a0b0c0d,width=2147483647,density=-2147483648"},
    };
    for (const auto& c : cases) {
        PenProperties pen;
        pen.color = std::int32_t(c.color);
        pen.width = c.width;
        pen.density = c.density;
        EXPECT_EQ(pen.toString(), c.text);
        EXPECT_EQ(PenProperties(pen.toString()), pen);
    }
}

// Every byte of every channel survives word → components → word, alpha aside (a word made
// from components is opaque); components beyond [0, 1] are clamped.
TEST(PenColorWord, ComponentsAndWordsRoundTrip) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        const auto word = std::int32_t(byte << 24 | byte << 16 | (255 - byte) << 8 | byte / 2);
        const std::array<float, 4> c = penColorComponents(word);
        EXPECT_EQ(c[0], float(byte / 255.0)) << byte;
        EXPECT_EQ(c[3], c[0]) << byte;
        EXPECT_EQ(std::uint32_t(penColorWord(c[0], c[1], c[2])),
                  0xFF000000u | std::uint32_t(word & 0xFFFFFF))
            << byte;
    }
    EXPECT_EQ(penColorComponents(-1), (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(penColorWord(1, 1, 1), -1);
    EXPECT_EQ(penColorWord(0, 0, 0), std::int32_t(0xFF000000u));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(std::uint32_t(penColorWord(2.0f, -1.0f, nan)), 0xFFFF0000u);
}

}  // namespace
