// Classic dithering of the page image: the threshold, the two ordered
// dithers and the error diffusions, down to the exact dots.
#include "filter/CxImage.h"

#include "tests/filter/test_image_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace imagetest;

using Bits = std::vector<std::string>;

// Rows of '0' (dark) and '1' (light).
Bits dots(CxImage& img)
{
    // Each row becomes one string of '0' plus the palette index of each dot. After a one-bit
    // dither every character is '0' or '1', so a whole page compares in a single EXPECT_EQ.
    Bits out;
    for (uint32_t y = 0; y < img.GetHeight(); y++) {
        std::string row;
        for (uint32_t x = 0; x < img.GetWidth(); x++)
            row += static_cast<char>('0' + img.GetPixelIndex(x, y));
        out.push_back(row);
    }
    return out;
}

// Builds an 8-bit gray page from the rows, dithers it with the given method and returns its dots.
// EXPECT rather than ASSERT lets the run go on after a failed Dither or a palette that is not two
// entries, so runCases still reports which dots came out.
Bits dither(const Rows& rows, long method)
{
    CxImage img;
    makeGray(img, rows);
    EXPECT_TRUE(img.Dither(method));
    EXPECT_EQ(img.GetNumColors(), 2u);
    return dots(img);
}

// The argument order is width first and height second, but the Rows constructor takes the row
// count first. So uniform(4, 8, 128) is eight rows of four dots.
Rows uniform(int w, int h, uint8_t level)
{
    return Rows(h, std::vector<uint8_t>(w, level));
}

// One table row: a label, the method number handed to Dither, the page, and the expected dot rows,
// top row first.
struct Case {
    const char* what;
    long method;
    Rows page;
    Bits want;
};

void runCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        // Several cases share a label (each pair of neighbouring levels in the diffusion table),
        // so the method number is traced too. The trace marks which iteration of the loop failed.
        SCOPED_TRACE(testing::Message() << c.what << " (method " << c.method << ")");
        EXPECT_EQ(dither(c.page, c.method), c.want);
    }
}

} // namespace

TEST(ImageDither, ThresholdAndOrderedPatterns)
{
    // Method 0 is a plain cut: 128 stays dark and 129 turns light, so light means above 128. The
    // ordered dither (method 1) lights nothing up to level 15, lights its first dot at 16, and is
    // full at 255. The Bayer dither (method 7) lights its first dot at level 1 and its last at
    // 241. The 8-wide and 8-tall pages at 128 show both patterns repeating every four columns or
    // rows.
    runCases({
        {"threshold", 0, {{128, 129, 0, 255}}, {"0101"}},
        {"ordered level 0", 1, uniform(4, 4, 0), {"0000", "0000", "0000", "0000"}},
        {"ordered level 15", 1, uniform(4, 4, 15), {"0000", "0000", "0000", "0000"}},
        {"ordered level 16", 1, uniform(4, 4, 16), {"1000", "0000", "0000", "0000"}},
        {"ordered level 100", 1, uniform(4, 4, 100), {"1010", "0100", "1010", "0001"}},
        {"ordered level 128", 1, uniform(8, 4, 128), {"10101010", "01010101", "10101010", "01010101"}},
        {"ordered level 255", 1, uniform(4, 4, 255), {"1111", "1111", "1111", "1111"}},
        {"Bayer level 0", 7, uniform(4, 4, 0), {"0000", "0000", "0000", "0000"}},
        {"Bayer level 1", 7, uniform(4, 4, 1), {"1000", "0000", "0000", "0000"}},
        {"Bayer level 100", 7, uniform(4, 4, 100), {"1010", "0100", "1010", "0101"}},
        {"Bayer level 128", 7, uniform(4, 8, 128), {"1010", "0101", "1010", "0101", "1010", "0101", "1010", "0101"}},
        {"Bayer level 240", 7, uniform(4, 4, 240), {"1110", "1111", "1111", "1111"}},
        {"Bayer level 241", 7, uniform(4, 4, 241), {"1111", "1111", "1111", "1111"}},
    });
}

// The first error share decides whether the next dot is light: level 100 gives
// the right neighbour error x weight / divisor, a level 200 a negative share
// truncated toward zero.
TEST(ImageDither, DiffusionSharesToTheRight)
{
    // Traced for Floyd-Steinberg, whose right share is 7 of 16. Level 100 is dark, so its error is
    // 100 and the share is 700 / 16 = 43.75, kept as 43. Then 86 + 43 = 129 turns light, while 85
    // + 43 = 128 does not. Level 200 is light with error 200 - 255 = -55, giving a share of
    // -24.06, kept as -24, so 153 ends at 129 and 152 at 128. The other pairs follow the same
    // steps: Burkes 8/32, Stucki 8/42, Jarvis-Judice-Ninke 7/48, Sierra 5/32, Stevenson-Arce
    // 32/200. Methods -1, 9 and 100 match Floyd-Steinberg on these pages.
    runCases({
        {"Floyd-Steinberg +43", 8, {{100, 86}}, {"01"}},
        {"Floyd-Steinberg +43", 8, {{100, 85}}, {"00"}},
        {"Floyd-Steinberg -24", 8, {{200, 153}}, {"11"}},
        {"Floyd-Steinberg -24", 8, {{200, 152}}, {"10"}},
        {"Floyd-Steinberg for -1", -1, {{100, 86}}, {"01"}},
        {"Floyd-Steinberg for 9", 9, {{100, 85}}, {"00"}},
        {"Floyd-Steinberg for 100", 100, {{200, 153}}, {"11"}},
        {"Burkes +25", 2, {{100, 104}}, {"01"}},
        {"Burkes +25", 2, {{100, 103}}, {"00"}},
        {"Burkes -13", 2, {{200, 142}}, {"11"}},
        {"Burkes -13", 2, {{200, 141}}, {"10"}},
        {"Stucki +19", 3, {{100, 110}}, {"01"}},
        {"Stucki +19", 3, {{100, 109}}, {"00"}},
        {"Stucki -10", 3, {{200, 139}}, {"11"}},
        {"Stucki -10", 3, {{200, 138}}, {"10"}},
        {"Jarvis-Judice-Ninke +14", 4, {{100, 115}}, {"01"}},
        {"Jarvis-Judice-Ninke +14", 4, {{100, 114}}, {"00"}},
        {"Jarvis-Judice-Ninke -8", 4, {{200, 137}}, {"11"}},
        {"Jarvis-Judice-Ninke -8", 4, {{200, 136}}, {"10"}},
        {"Sierra +15", 5, {{100, 114}}, {"01"}},
        {"Sierra +15", 5, {{100, 113}}, {"00"}},
        {"Sierra -8", 5, {{200, 137}}, {"11"}},
        {"Sierra -8", 5, {{200, 136}}, {"10"}},
        // Stevenson-Arce skips the direct neighbour and gives the second 32/200.
        {"Stevenson-Arce nothing to x+1", 6, {{100, 128, 0}}, {"000"}},
        {"Stevenson-Arce +16", 6, {{100, 0, 113}}, {"001"}},
        {"Stevenson-Arce +16", 6, {{100, 0, 112}}, {"000"}},
        {"Stevenson-Arce -8", 6, {{200, 0, 137}}, {"101"}},
        {"Stevenson-Arce -8", 6, {{200, 0, 136}}, {"100"}},
    });
}

TEST(ImageDither, DiffusionIntoLaterRowsAndLimits)
{
    // For Floyd-Steinberg, 100 * 3 / 16 = 18.75 is kept as 18, so 111 + 18 = 129 turns light and
    // 110 + 18 does not. Burkes gives 100 * 2 / 32 = 6.25, kept as 6. In the first clip case, 250
    // + 52 (from 120 * 7 / 16) is limited to 255, leaving error 0, so 110 stays dark; an unclipped
    // error of 47 would have lifted it to 130. Likewise 10 - 24 is limited to 0, and 132 stays
    // light where an error of -14 would have pulled it to 126.
    runCases({
        // Floyd-Steinberg gives 18 to the lower left of a level 100.
        {"Floyd-Steinberg lower left", 8, {{0, 100}, {111, 0}}, {"00", "10"}},
        {"Floyd-Steinberg lower left", 8, {{0, 100}, {110, 0}}, {"00", "00"}},
        // Burkes gives 6 two columns to the lower left.
        {"Burkes lower left", 2, {{0, 0, 100}, {123, 0, 0}}, {"000", "100"}},
        {"Burkes lower left", 2, {{0, 0, 100}, {122, 0, 0}}, {"000", "000"}},
        // Values are limited to 0..255 at every addition, so a clipped pixel
        // passes no error on.
        {"clipped at 255", 8, {{120, 250, 110}}, {"010"}},
        {"clipped at 0", 8, {{200, 10, 132}}, {"101"}},
    });
}

// One fixed page through every method, pinned dot for dot.
TEST(ImageDither, FixedPageEveryMethod)
{
    // Six rows of 16 levels from a fixed quadratic in x and y, reduced mod 256, so every method
    // gets the same varied page.
    Rows page(6, std::vector<uint8_t>(16));
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 16; x++)
            page[y][x] = static_cast<uint8_t>((x * x * 7 + y * 31 + x * y * 5) % 256);
    // The dots are pinned for every method 0 to 8. Any change in weights, rounding or threshold
    // that moves even one dot fails here.
    runCases({
        {"threshold", 0, page,
         {"0000011010101100", "0000110101010111", "0001100101011001", "0011001010100110", "0111011010010011",
          "1110010101011000"}},
        {"ordered", 1, page,
         {"0000111010101110", "0000010101010101", "0010101111111011", "0001000000000101", "1111101010001011",
          "0100010101010100"}},
        {"Burkes", 2, page,
         {"0000111010101100", "0001010100010111", "0011100101011001", "0101001010100110", "1111011010010011",
          "0110010101011100"}},
        {"Stucki", 3, page,
         {"0000011010101100", "0001110101010111", "0011100101011001", "0111001010100100", "1011011010010011",
          "1110010101011100"}},
        {"Jarvis-Judice-Ninke", 4, page,
         {"0000011010101100", "0001110100010111", "0011100101011001", "0111001010100110", "1011011010010011",
          "1110010101011000"}},
        {"Sierra", 5, page,
         {"0000011010101100", "0001110100010111", "0011100101011001", "0111001010100110", "1011011010010011",
          "1110010101011000"}},
        {"Stevenson-Arce", 6, page,
         {"0000011010101100", "0001110100010111", "0001100101011001", "0111001010100110", "0111001010010011",
          "1110010101011100"}},
        {"Bayer", 7, page,
         {"0000101010101010", "0000110101010111", "1010101110111011", "0111001000110101", "1011101010001010",
          "1110010101011100"}},
        {"Floyd-Steinberg", 8, page,
         {"0000101010101100", "0001010101010111", "0101101101011001", "0101001010100101", "1011011010010011",
          "1110010101011100"}},
    });
}

// The mid-tone page, where every weight of every kernel shows.
TEST(ImageDither, LargerPageDigests)
{
    // This is the same 128 x 96 page the tattoo digest test uses, built by the shared header.
    const int W = kMidToneWidth, H = kMidToneHeight;
    const std::vector<uint8_t> px = midTonePage();
    // For each method the test stores the FNV-1a hash of all dots in row order and the count of
    // light dots. When the hash fails, the count tells whether density changed or only placement.
    struct Digest {
        long method;
        uint64_t digest;
        int light;
    } cases[] = {
        {0, 0xe44b1be1c1757b53ull, 7488}, {1, 0x53d425105215b194ull, 6413}, {2, 0x9980e51b5a9ce812ull, 6925},
        {3, 0x76c1db152937757cull, 6959}, {4, 0x0570bcdc53e2038bull, 6960}, {5, 0xa893b3d3224ace2cull, 6953},
        {6, 0x182b72a219ae3b2cull, 6971}, {7, 0xdf8e638f4bad6b62ull, 7131}, {8, 0xe4b04cf6545ee74full, 6898},
    };
    for (const Digest& c : cases) {
        CxImage img;
        // 8 bits per dot and W bytes per row, so each byte of px is one dot.
        ASSERT_TRUE(img.CreateFromArray(px.data(), W, H, 8, W, false));
        ASSERT_TRUE(img.Dither(c.method));
        std::vector<uint8_t> dots;
        // Indices after dithering are 0 or 1, so their sum is the number of light dots.
        int light = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                dots.push_back(img.GetPixelIndex(x, y));
                light += dots.back();
            }
        EXPECT_EQ(light, c.light) << "method " << c.method;
        EXPECT_EQ(fnv1a(dots), c.digest) << "method " << c.method;
    }
}

TEST(ImageDither, ResultAndWideningForPrinting)
{
    CxImage img;
    makeGray(img, {{0, 200, 50}, {255, 10, 129}});
    // With the threshold, 0, 50 and 10 are dark and 200, 255 and 129 are light, giving 010 over
    // 101.
    ASSERT_TRUE(img.Dither(0));
    EXPECT_EQ(img.GetNumColors(), 2u);
    // Three one-bit dots fit in one byte, yet each row still takes 4 bytes.
    EXPECT_EQ(img.GetEffWidth(), 4u);
    // Index 0 is black and index 1 white, both with a zero reserved byte; this is why '0' reads as
    // dark in dots.
    const tagRGBQUAD black = img.GetPaletteColor(0), white = img.GetPaletteColor(1);
    EXPECT_EQ(black.rgbRed | black.rgbGreen | black.rgbBlue | black.rgbReserved, 0);
    EXPECT_TRUE(white.rgbRed == 255 && white.rgbGreen == 255 && white.rgbBlue == 255 && white.rgbReserved == 0);

    // Already one bit: nothing to do.
    EXPECT_TRUE(img.Dither(5));
    // Method 5 on a page that is already one bit succeeds and leaves every dot as it was.
    EXPECT_EQ(dots(img), (Bits{"010", "101"}));

    // Widened to bytes 0 (dark) and 1 (light), then complemented for negative print.
    ASSERT_TRUE(img.IncreaseBpp(8));
    EXPECT_EQ(img.GetNumColors(), 256u);
    // The row pointers are taken once and read again after Negative, so the test also expects
    // Negative to change these bytes in place.
    const uint8_t* r0 = img.GetBits(0);
    const uint8_t* r1 = img.GetBits(1);
    // Widening keeps each dot's old index as its byte, 0 or 1, not 0 or 255.
    EXPECT_EQ(std::vector<uint8_t>(r0, r0 + 3), (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(std::vector<uint8_t>(r1, r1 + 3), (std::vector<uint8_t>{1, 0, 1}));
    // Negative complements every byte: 255 - 0 = 255 and 255 - 1 = 254.
    img.Negative();
    EXPECT_EQ(std::vector<uint8_t>(r0, r0 + 3), (std::vector<uint8_t>{255, 254, 255}));
    EXPECT_EQ(std::vector<uint8_t>(r1, r1 + 3), (std::vector<uint8_t>{254, 255, 254}));
}

TEST(ImageDither, OtherDepthsTakeIndicesAsLevels)
{
    // A 4-bit page: indices 0..15 are dark levels; their error still spreads
    // until a dot passes 128.
    const uint8_t nibbles[4] = {0xFF, 0xFF, 0xFF, 0xFF}; // eight pixels of 15
    const struct {
        long method;
        const char* want;
    } ordered[] = {{0, "00000000"}, {1, "00000000"}, {7, "10001000"}}; // Bayer: 15 is above its 0 entries
    // At level 15 the cut at 128 and the ordered dither, whose first dot comes at 16, light
    // nothing. Bayer, whose first dot comes at level 1, lights one dot in every four columns.
    for (const auto& c : ordered) {
        CxImage img;
        // 4 bits per dot and 4 bytes per row, so the four bytes hold the eight dots.
        ASSERT_TRUE(img.CreateFromArray(nibbles, 8, 1, 4, 4, false));
        ASSERT_TRUE(img.Dither(c.method));
        EXPECT_EQ(dots(img), (Bits{c.want})) << c.method;
    }
    CxImage fs;
    ASSERT_TRUE(fs.CreateFromArray(nibbles, 8, 1, 4, 4, false));
    ASSERT_TRUE(fs.Dither(8));
    // The 4-bit store keeps the low 4 bits of every sum, so no dot passes 128.
    EXPECT_EQ(dots(fs), (Bits{"00000000"}));

    // A 24-bit page has no indices: every level reads 0.
    CxImage rgb;
    const uint8_t px[8] = {255, 255, 255, 0, 255, 255, 255, 0};
    // Two dots of 4 bytes each at 32 bits make an 8-byte row. Burkes still reads level 0 for both,
    // although their color bytes are 255.
    ASSERT_TRUE(rgb.CreateFromArray(px, 2, 1, 32, 8, false));
    ASSERT_TRUE(rgb.Dither(2));
    EXPECT_EQ(dots(rgb), (Bits{"00"}));
}

TEST(ImageDither, PagePipelineOrder)
{
    // Brightness, turn, mirror, dither, widen: what the printer object does to a page.
    CxImage img;
    makeGray(img, {{100, 120, 140, 160}, {0, 20, 240, 255}});
    ASSERT_TRUE(img.Light(50, 0)); // 150 170 190 210 / 50 70 255 255
    ASSERT_TRUE(img.Rotate180());  // 255 255 70 50 / 210 190 170 150
    img.Mirror();                  // 50 70 255 255 / 150 170 190 210
    // The threshold sees 50 70 255 255 over 150 170 190 210, and only 50 and 70 are at or below
    // 128.
    ASSERT_TRUE(img.Dither(0));
    ASSERT_TRUE(img.IncreaseBpp(8));
    // Four dots of one byte each fill exactly one 4-byte row.
    EXPECT_EQ(img.GetEffWidth(), 4u);
    // After widening the bytes are still 0 and 1, so dots reads them as before.
    EXPECT_EQ(dots(img), (Bits{"0011", "1111"}));
}
