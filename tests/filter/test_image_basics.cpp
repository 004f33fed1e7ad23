// The page image class: creation and size limits, pixel and palette access,
// brightness/contrast, mirroring, rotation, expansion, lines and depth changes.
#include "filter/CxImage.h"

#include "tests/filter/test_image_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace imagetest;

// Palette indices of every pixel, row by row starting at row 0, read through GetPixelIndex.
std::vector<std::vector<uint8_t>> indices(CxImage& img)
{
    std::vector<std::vector<uint8_t>> out(img.GetHeight());
    for (uint32_t y = 0; y < img.GetHeight(); y++)
        for (uint32_t x = 0; x < img.GetWidth(); x++)
            out[y].push_back(img.GetPixelIndex(x, y));
    return out;
}


// Compares all four bytes, including the reserved one, which SetPaletteColor sets from its alpha
// argument.
bool sameColor(tagRGBQUAD a, tagRGBQUAD b)
{
    return a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed &&
           a.rgbReserved == b.rgbReserved;
}

} // namespace

TEST(ImageCreate, LayoutFollowsDepth)
{
    // effWidth is the row length in bytes rounded up to 4. size is a 40-byte header plus effWidth
    // times height plus 4 bytes per palette entry. For example, 33 dots at 1 bit need 5 bytes,
    // padded to 8, so 40 + 8 * 3 + 2 * 4 = 72.
    struct Case {
        uint32_t w, h, bpp;
        uint32_t effWidth, colors, size;
    } cases[] = {
        {3, 2, 8, 4, 256, 40 + 8 + 1024},
        {10, 1, 1, 4, 2, 40 + 4 + 8},
        {33, 3, 1, 8, 2, 40 + 24 + 8},
        {3, 1, 2, 4, 16, 40 + 4 + 64},   // 2 becomes 4 bits
        {5, 2, 4, 4, 16, 40 + 8 + 64},
        {3, 2, 16, 12, 0, 40 + 24},      // 16 becomes 24 bits
        {2, 2, 24, 8, 0, 40 + 16},
        {1, 7, 0, 4, 2, 40 + 28 + 8},    // 0 becomes 1 bit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.bpp);
        CxImage img;
        ASSERT_NE(img.Create(c.w, c.h, c.bpp, 0), nullptr);
        EXPECT_TRUE(img.IsValid());
        EXPECT_EQ(img.GetWidth(), c.w);
        EXPECT_EQ(img.GetHeight(), c.h);
        EXPECT_EQ(img.GetEffWidth(), c.effWidth);
        EXPECT_EQ(img.GetNumColors(), c.colors);
        EXPECT_EQ(img.GetPaletteSize(), 4 * c.colors);
        EXPECT_EQ(img.GetSize(), c.size);
        // Only the 24-bit layouts have no palette.
        EXPECT_EQ(img.GetPalette() == nullptr, c.colors == 0);
        // The palette starts right after the header; the pixels after the palette.
        if (c.colors) {
            EXPECT_EQ(reinterpret_cast<uint8_t*>(img.GetPalette()) + 4 * c.colors, img.GetBits());
        }
        // New palette entries all start as zero.
        for (uint32_t i = 0; i < c.colors; i++)
            EXPECT_TRUE(sameColor(img.GetPaletteColor(static_cast<uint8_t>(i)), tagRGBQUAD{0, 0, 0, 0}));
    }
}

TEST(ImageCreate, RefusesWhatCannotExist)
{
    struct Case {
        const char* what;
        uint32_t w, h, bpp;
        const char* error;
    } cases[] = {
        {"zero width", 0, 5, 8, "CxImage::Create : width and height must be greater than zero"},
        {"zero height", 5, 0, 8, "CxImage::Create : width and height must be greater than zero"},
        // One dot wide: rows padded to 4 bytes make 4.4e9 bytes, which wraps 32 bits.
        {"tall page one dot wide", 1, 1100000000u, 8, "CXIMAGE_MAX_MEMORY exceeded"},
        {"tall page two dots wide", 2, 1100000000u, 8, "CXIMAGE_MAX_MEMORY exceeded"},
        {"tall one-bit page", 1, 0x7FFFFFFFu, 1, "CXIMAGE_MAX_MEMORY exceeded"},
        {"first height over the limit", 1, 536870646u, 8, "CXIMAGE_MAX_MEMORY exceeded"},
        {"wide colour page", 0x7FFFFFFFu, 1, 24, "CXIMAGE_MAX_MEMORY exceeded"},
        {"largest sizes", 0xFFFFFFFFu, 0xFFFFFFFFu, 24, "CXIMAGE_MAX_MEMORY exceeded"},
        {"width beyond the header field", 0x80000000u, 1, 1, "CXIMAGE_MAX_MEMORY exceeded"},
    };
    // The limit case works out exactly: 536870646 rows of 4 bytes, plus the 40-byte header and the
    // 1024-byte palette, make 2147483648, which is 2^31.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CxImage img;
        // A valid page is made first, to show that a refused Create still releases it.
        ASSERT_NE(img.Create(4, 4, 8, 0), nullptr);
        EXPECT_EQ(img.Create(c.w, c.h, c.bpp, 0), nullptr);
        EXPECT_STREQ(img.GetLastError(), c.error);
        // The old page was released first.
        EXPECT_FALSE(img.IsValid());
        EXPECT_EQ(img.GetBits(), nullptr);
    }
}

TEST(ImageCreate, HugePageFromArrayIsRefusedBeforeReading)
{
    // A 4-byte source with a height in the billions: the size check must refuse before any row is
    // copied, or the copy would read far past the array.
    uint8_t line[4] = {1, 2, 3, 4};
    CxImage img;
    EXPECT_FALSE(img.CreateFromArray(line, 1, 1100000000u, 8, 1, false));
    EXPECT_STREQ(img.GetLastError(), "CXIMAGE_MAX_MEMORY exceeded");
    EXPECT_FALSE(img.CreateFromArray(line, 2, 2000000000u, 8, 2, true));
    EXPECT_FALSE(img.IsValid());
}

TEST(ImageCreate, FromArrayCopiesRowsAtEffectiveWidth)
{
    const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        bool flip;
        uint8_t row0[4];
        uint8_t row1[4];
    } cases[] = {
        // 5 bytes per line, width 3: the effective width (4) is copied, so the
        // fourth byte of each line lands in the fill byte.
        {false, {1, 2, 3, 4}, {6, 7, 8, 9}},
        {true, {6, 7, 8, 9}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        CxImage img;
        ASSERT_TRUE(img.CreateFromArray(src, 3, 2, 8, 5, c.flip));
        EXPECT_EQ(std::memcmp(img.GetBits(0), c.row0, 4), 0);
        EXPECT_EQ(std::memcmp(img.GetBits(1), c.row1, 4), 0);
        // An 8-bit image made from an array gets the gray ramp palette, with entry i equal to (i,
        // i, i).
        for (int i = 0; i < 256; i++)
            EXPECT_TRUE(sameColor(img.GetPaletteColor(static_cast<uint8_t>(i)),
                                  tagRGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0}));
    }
}

TEST(ImageCreate, FromArrayNarrowSourceLines)
{
    // Fewer bytes per line than the effective width: only those are copied and
    // the rest of the row stays zero.
    const uint8_t src[] = {9, 8, 7, 6, 5, 4};
    CxImage img;
    ASSERT_TRUE(img.CreateFromArray(src, 3, 2, 8, 3, false));
    const uint8_t row0[4] = {9, 8, 7, 0}, row1[4] = {6, 5, 4, 0};
    EXPECT_EQ(std::memcmp(img.GetBits(0), row0, 4), 0);
    EXPECT_EQ(std::memcmp(img.GetBits(1), row1, 4), 0);
}

TEST(ImageCreate, FromArrayDepths)
{
    const uint8_t src[8] = {0xAB, 0x80, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    {
        CxImage img; // 4 bits: high nibble first
        // Two bytes per line hold four 4-bit dots, so 0xAB, 0x80 give 10, 11, 8, 0. The palette is
        // the 16-level gray ramp 17 * i.
        ASSERT_TRUE(img.CreateFromArray(src, 4, 1, 4, 2, false));
        EXPECT_EQ(indices(img), (Rows{{0xA, 0xB, 0x8, 0x0}}));
        EXPECT_TRUE(sameColor(img.GetPaletteColor(1), tagRGBQUAD{17, 17, 17, 0}));
        EXPECT_TRUE(sameColor(img.GetPaletteColor(15), tagRGBQUAD{255, 255, 255, 0}));
    }
    {
        CxImage img; // 1 bit: most significant bit first
        // Starting at 0x80, 0x10, the first dot is 1, and the ninth dot is the top bit of 0x10,
        // which is 0.
        ASSERT_TRUE(img.CreateFromArray(src + 1, 9, 1, 1, 2, false));
        EXPECT_EQ(indices(img), (Rows{{1, 0, 0, 0, 0, 0, 0, 0, 0}}));
        EXPECT_TRUE(sameColor(img.GetPaletteColor(1), tagRGBQUAD{255, 255, 255, 0}));
    }
    {
        CxImage img; // 32 bits become 24: the fourth byte of each pixel is dropped
        // Each 4-byte source pixel keeps its first three bytes, so 0x20 and 0x60 are dropped.
        ASSERT_TRUE(img.CreateFromArray(src, 2, 1, 32, 8, false));
        EXPECT_EQ(img.GetNumColors(), 0u);
        const uint8_t want[6] = {0xAB, 0x80, 0x10, 0x30, 0x40, 0x50};
        EXPECT_EQ(std::memcmp(img.GetBits(), want, 6), 0);
    }
    CxImage img;
    // Refused: a null source, and depths 16 and 2, which Create raises instead of refusing.
    EXPECT_FALSE(img.CreateFromArray(nullptr, 2, 1, 8, 2, false));
    EXPECT_FALSE(img.CreateFromArray(src, 2, 1, 16, 4, false));
    EXPECT_FALSE(img.CreateFromArray(src, 2, 1, 2, 4, false));
    EXPECT_FALSE(img.IsValid());
}

TEST(ImageAccess, RowsAndOutOfRange)
{
    CxImage img;
    makeGray(img, {{10, 20, 30}, {40, 50, 60}});
    EXPECT_EQ(img.GetBits(1), img.GetBits(0) + 4);
    EXPECT_EQ(img.GetBits(2), nullptr);
    struct Case {
        int64_t x, y;
        uint8_t want;
    } reads[] = {{0, 0, 10}, {2, 1, 60}, {-1, 0, 10}, {3, 0, 10}, {0, 2, 10}, {1, -5, 10}};
    // Every read outside the image returns 10, the value at (0, 0). Writes outside it change
    // nothing, not even the fill byte at x = 3.
    for (const Case& c : reads)
        EXPECT_EQ(img.GetPixelIndex(c.x, c.y), c.want) << c.x << "," << c.y;
    img.SetPixelIndex(3, 0, 99);
    img.SetPixelIndex(0, 2, 99);
    img.SetPixelIndex(-1, 1, 99);
    EXPECT_EQ(indices(img), (Rows{{10, 20, 30}, {40, 50, 60}}));
    EXPECT_EQ(img.GetBits(0)[3], 0); // fill byte untouched
    img.SetPixelIndex(1, 1, 99);
    EXPECT_EQ(indices(img), (Rows{{10, 20, 30}, {40, 99, 60}}));
}

TEST(ImageAccess, PackedDepthsKeepLowBits)
{
    CxImage img4;
    ASSERT_NE(img4.Create(3, 1, 4, 0), nullptr);
    // Only the low nibble is kept: 0x1F, 0x02 and 0xFE store F, 2 and E, packed high nibble first
    // into 0xF2, 0xE0.
    img4.SetPixelIndex(0, 0, 0x1F);
    img4.SetPixelIndex(1, 0, 0x02);
    img4.SetPixelIndex(2, 0, 0xFE);
    EXPECT_EQ(img4.GetBits()[0], 0xF2);
    EXPECT_EQ(img4.GetBits()[1], 0xE0);
    CxImage img1;
    ASSERT_NE(img1.Create(10, 1, 1, 0), nullptr);
    // At 1 bit only the lowest bit counts. Value 3 sets dot 0 (0x80), dot 9 is bit 6 of the second
    // byte (0x40), and value 2 leaves dot 5 clear.
    img1.SetPixelIndex(0, 0, 3);
    img1.SetPixelIndex(9, 0, 1);
    img1.SetPixelIndex(5, 0, 2); // low bit 0
    EXPECT_EQ(img1.GetBits()[0], 0x80);
    EXPECT_EQ(img1.GetBits()[1], 0x40);
    img1.SetPixelIndex(0, 0, 0);
    EXPECT_EQ(img1.GetBits()[0], 0x00);
}

TEST(ImageAccess, EmptyImageAnswersNothing)
{
    // Every call on an image without pixels returns false or 0, or does nothing, and none of them
    // sets an error text.
    CxImage img;
    EXPECT_FALSE(img.IsValid());
    EXPECT_EQ(img.GetBits(), nullptr);
    EXPECT_EQ(img.GetPalette(), nullptr);
    EXPECT_EQ(img.GetPixelIndex(0, 0), 0);
    img.SetPixelIndex(0, 0, 1);
    EXPECT_TRUE(sameColor(img.GetPaletteColor(0), tagRGBQUAD{0, 0, 0, 0}));
    EXPECT_EQ(img.GetNearestIndex(tagRGBQUAD{255, 255, 255, 0}), 0);
    const uint8_t lut[256] = {};
    EXPECT_FALSE(img.Lut(lut));
    EXPECT_FALSE(img.Light(10, 10));
    EXPECT_FALSE(img.Rotate180());
    EXPECT_FALSE(img.Dither(0));
    EXPECT_FALSE(img.IncreaseBpp(8));
    EXPECT_FALSE(img.Expand(1, 1, 1, 1, tagRGBQUAD{0, 0, 0, 0}));
    img.Negative();
    img.Mirror();
    img.MakeCenter(10);
    img.DrawLine(0, 3, 0, 3, 1);
    EXPECT_FALSE(img.IsValid());
    EXPECT_STREQ(img.GetLastError(), "");
}

TEST(ImageAccess, DestroyKeepsHeaderValues)
{
    CxImage img;
    makeGray(img, {{1, 2, 3}});
    // Destroy frees the pixels but keeps width and height; pixel reads then give 0.
    EXPECT_TRUE(img.Destroy());
    EXPECT_FALSE(img.IsValid());
    EXPECT_EQ(img.GetWidth(), 3u);
    EXPECT_EQ(img.GetHeight(), 1u);
    EXPECT_EQ(img.GetPixelIndex(0, 0), 0);
    EXPECT_EQ(img.GetBits(), nullptr);
}

TEST(ImageAccess, TransferMovesTheBlock)
{
    CxImage a, b;
    makeGray(a, {{1, 2}, {3, 4}});
    makeGray(b, {{9}});
    uint8_t* block = a.GetBits();
    // Transfer hands over the pixel block itself, not a copy, and leaves the source empty with all
    // sizes zero.
    EXPECT_TRUE(b.Transfer(a));
    EXPECT_EQ(b.GetBits(), block);
    EXPECT_EQ(indices(b), (Rows{{1, 2}, {3, 4}}));
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ(a.GetWidth(), 0u);
    EXPECT_EQ(a.GetEffWidth(), 0u);
    EXPECT_EQ(a.GetNumColors(), 0u);
}

TEST(ImagePalette, NearestIndex)
{
    CxImage bw;
    ASSERT_NE(bw.Create(2, 2, 1, 0), nullptr);
    bw.SetPaletteColor(0, 0, 0, 0);
    bw.SetPaletteColor(1, 255, 255, 255);
    struct Case {
        tagRGBQUAD c;
        uint8_t want;
    } cases[] = {
        {{200, 200, 200, 0}, 1}, {{200, 200, 200, 0}, 1}, {{0, 0, 0, 0}, 0}, {{100, 100, 100, 0}, 0},
        {{128, 128, 128, 0}, 1}, {{127, 128, 127, 0}, 0}, {{255, 0, 0, 0}, 0},
    };
    // Against black and white, the mid-gray 128 goes to white and (127, 128, 127) goes to black.
    // The repeated 200 checks that asking twice gives the same answer.
    for (const Case& c : cases)
        EXPECT_EQ(bw.GetNearestIndex(c.c), c.want) << int(c.c.rgbBlue) << "," << int(c.c.rgbGreen);

    CxImage gray;
    makeGray(gray, {{0}});
    // In the gray ramp an exact level maps to itself, (10, 20, 30) lands on 20 and (10, 11, 10) on
    // 10.
    EXPECT_EQ(gray.GetNearestIndex(tagRGBQUAD{37, 37, 37, 0}), 37);
    EXPECT_EQ(gray.GetNearestIndex(tagRGBQUAD{10, 20, 30, 0}), 20);
    EXPECT_EQ(gray.GetNearestIndex(tagRGBQUAD{10, 11, 10, 0}), 10);

    // Equal distances: the lowest index wins.
    CxImage twins;
    ASSERT_NE(twins.Create(1, 1, 1, 0), nullptr);
    twins.SetPaletteColor(0, 90, 90, 90);
    twins.SetPaletteColor(1, 90, 90, 90);
    EXPECT_EQ(twins.GetNearestIndex(tagRGBQUAD{250, 250, 250, 0}), 0);
}

TEST(ImagePalette, NearestAnswerFollowsAPaletteChange)
{
    CxImage img;
    makeGray(img, {{50, 200}});
    EXPECT_EQ(img.GetNearestIndex(tagRGBQUAD{200, 200, 200, 0}), 200);
    // Each palette change, whether by Dither or by SetPaletteColor, must show in the next
    // GetNearestIndex answer.
    ASSERT_TRUE(img.Dither(0));
    // Now a black-and-white palette: a light colour is entry 1, not the old 200.
    EXPECT_EQ(img.GetNearestIndex(tagRGBQUAD{200, 200, 200, 0}), 1);
    img.SetPaletteColor(1, 0, 0, 0);
    img.SetPaletteColor(0, 255, 255, 255);
    EXPECT_EQ(img.GetNearestIndex(tagRGBQUAD{200, 200, 200, 0}), 0);
}

TEST(ImagePalette, SetAndReadEntries)
{
    CxImage img;
    ASSERT_NE(img.Create(1, 1, 4, 0), nullptr);
    // For 4 bits, the gray palette spreads 16 levels as 17 * i, from 0 to 255.
    img.SetGrayPalette();
    for (int i = 0; i < 16; i++)
        EXPECT_TRUE(sameColor(img.GetPaletteColor(uint8_t(i)), tagRGBQUAD{uint8_t(17 * i), uint8_t(17 * i),
                                                                            uint8_t(17 * i), 0}));
    // Reading past the 16 entries gives an all-zero colour.
    EXPECT_TRUE(sameColor(img.GetPaletteColor(16), tagRGBQUAD{0, 0, 0, 0}));
    img.SetPaletteColor(3, 1, 2, 3, 4); // red, green, blue, alpha
    EXPECT_TRUE(sameColor(img.GetPaletteColor(3), tagRGBQUAD{3, 2, 1, 4}));
    img.SetPaletteColor(16, 9, 9, 9); // beyond the palette: ignored
    const tagRGBQUAD pal[20] = {{5, 6, 7, 8}};
    img.SetPalette(pal, 20); // only 16 fit
    EXPECT_TRUE(sameColor(img.GetPaletteColor(0), tagRGBQUAD{5, 6, 7, 8}));
    EXPECT_TRUE(sameColor(img.GetPaletteColor(15), tagRGBQUAD{0, 0, 0, 0}));
    // A null palette is ignored, and the entries stay as they were.
    img.SetPalette(nullptr, 4);
    EXPECT_TRUE(sameColor(img.GetPaletteColor(0), tagRGBQUAD{5, 6, 7, 8}));
}

TEST(ImageLight, BrightnessAndContrastTable)
{
    const std::vector<uint8_t> ramp = levelRamp();
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    struct Case {
        int brightness, contrast;
        std::vector<std::pair<int, int>> points; // level -> result; empty = use the rule below
        int (*rule)(int);
    } cases[] = {
        {0, 0, {}, [](int i) { return i; }},
        {50, 0, {}, [](int i) { return i + 50 > 255 ? 255 : i + 50; }},
        {-50, 0, {}, [](int i) { return i - 50 < 0 ? 0 : i - 50; }},
        {0, -100, {}, [](int) { return 128; }},
        {0, 100, {{0, 0}, {64, 0}, {65, 2}, {128, 128}, {129, 130}, {191, 254}, {192, 255}, {255, 255}}, nullptr},
        // c = 1.5: (i - 128) * 1.5 + 138.5, truncated toward zero before the limit.
        {10, 50, {{0, 0}, {37, 2}, {36, 0}, {100, 96}, {128, 138}, {200, 246}, {206, 255}, {205, 254}}, nullptr},
        {500, 0, {{0, 255}, {255, 255}}, nullptr},
        // c = 1.1f lies just above 1.1, yet (13 - 128) * c rounds to -126.5 in
        // single precision: 1.5 + 0.5 gives 2. Done in double, the product stays
        // below -126.5 and 13 would give 1 (23, 33, 43 likewise one lower).
        {0, 10, {{0, 0}, {13, 2}, {23, 13}, {33, 24}, {43, 35}, {128, 128}}, nullptr},
    };
    // The cases fit c = 1 + contrast / 100 and result = (i - 128) * c + 128 + brightness + 0.5,
    // truncated toward zero and then limited to 0..255. Contrast 100 gives c = 2, so level 65
    // becomes 2.5, which is 2, and level 192 becomes 256.5, which is limited to 255. Contrast -100
    // gives c = 0, so every level becomes 128.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Light(" << c.brightness << ", " << c.contrast << ")");
        CxImage img;
        // One row of the ramp makes dot x hold level x, so reading dot x after Light gives the
        // table entry for level x.
        ASSERT_TRUE(img.CreateFromArray(ramp.data(), 256, 1, 8, 256, false));
        ASSERT_TRUE(img.Light(c.brightness, c.contrast));
        if (c.rule) {
            for (int i = 0; i < 256; i++)
                EXPECT_EQ(img.GetPixelIndex(i, 0), clamp(c.rule(i))) << "level " << i;
        }
        for (const auto& p : c.points)
            EXPECT_EQ(img.GetPixelIndex(p.first, 0), p.second) << "level " << p.first;
    }
}

TEST(ImageLight, LutMapsIndices)
{
    uint8_t lut[256];
    for (int i = 0; i < 256; i++)
        lut[i] = uint8_t(255 - i);
    CxImage img;
    makeGray(img, {{0, 1, 2}, {200, 255, 7}});
    // A null table is refused without touching the image.
    EXPECT_FALSE(img.Lut(nullptr));
    ASSERT_TRUE(img.Lut(lut));
    EXPECT_EQ(indices(img), (Rows{{255, 254, 253}, {55, 0, 248}}));
    EXPECT_EQ(img.GetBits(0)[3], 0); // fill bytes are not pixels
}

TEST(ImageGeometry, MirrorAndRotate)
{
    struct Case {
        const char* what;
        Rows in;
        Rows mirrored;
        Rows rotated;
    } cases[] = {
        {"one row", {{1, 2, 3}}, {{3, 2, 1}}, {{3, 2, 1}}},
        {"one column", {{1}, {2}, {3}}, {{1}, {2}, {3}}, {{3}, {2}, {1}}},
        {"three by two", {{1, 2, 3}, {4, 5, 6}}, {{3, 2, 1}, {6, 5, 4}}, {{6, 5, 4}, {3, 2, 1}}},
        {"five wide", {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}, {{5, 4, 3, 2, 1}, {10, 9, 8, 7, 6}},
         {{10, 9, 8, 7, 6}, {5, 4, 3, 2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CxImage m, r;
        makeGray(m, c.in);
        makeGray(r, c.in);
        // Mirror keeps the 256-entry gray palette. Rotate180 reverses both the row order and the
        // order within each row.
        m.Mirror();
        EXPECT_EQ(indices(m), c.mirrored);
        EXPECT_EQ(m.GetNumColors(), 256u);
        EXPECT_TRUE(sameColor(m.GetPaletteColor(77), tagRGBQUAD{77, 77, 77, 0}));
        ASSERT_TRUE(r.Rotate180());
        EXPECT_EQ(indices(r), c.rotated);
        EXPECT_TRUE(sameColor(r.GetPaletteColor(200), tagRGBQUAD{200, 200, 200, 0}));
    }
}

TEST(ImageGeometry, RotateIntoTargetAndFromOneBit)
{
    CxImage src, dst;
    makeGray(src, {{1, 2}, {3, 4}});
    // With a target, the rotated copy goes there and the source stays as it was.
    ASSERT_TRUE(src.Rotate180(&dst));
    EXPECT_EQ(indices(src), (Rows{{1, 2}, {3, 4}}));
    EXPECT_EQ(indices(dst), (Rows{{4, 3}, {2, 1}}));

    CxImage bits;
    const uint8_t row[4] = {0xC0, 0, 0, 0}; // 1 1 0
    ASSERT_TRUE(bits.CreateFromArray(row, 3, 1, 1, 4, false));
    // Rotating a 1-bit image raises it to 256 entries. Indices are kept, entry 1 stays white, and
    // the added entries are black.
    ASSERT_TRUE(bits.Rotate180());
    EXPECT_EQ(bits.GetNumColors(), 256u);
    EXPECT_EQ(indices(bits), (Rows{{0, 1, 1}}));
    EXPECT_TRUE(sameColor(bits.GetPaletteColor(1), tagRGBQUAD{255, 255, 255, 0}));
    EXPECT_TRUE(sameColor(bits.GetPaletteColor(2), tagRGBQUAD{0, 0, 0, 0}));
}

TEST(ImageGeometry, MirrorKeepsOtherDepths)
{
    CxImage bits;
    const uint8_t row[4] = {0xA0, 0, 0, 0}; // 1 0 1 0 0
    ASSERT_TRUE(bits.CreateFromArray(row, 5, 1, 1, 4, false));
    // A 1-bit mirror keeps 2 colours: dots 1 0 1 0 0 become 0 0 1 0 1.
    bits.Mirror();
    EXPECT_EQ(bits.GetNumColors(), 2u);
    EXPECT_EQ(indices(bits), (Rows{{0, 0, 1, 0, 1}}));

    CxImage rgb;
    const uint8_t px[8] = {1, 2, 3, 9, 4, 5, 6, 9};
    ASSERT_TRUE(rgb.CreateFromArray(px, 2, 1, 32, 8, false));
    // At 24 bits, whole 3-byte pixels swap places, and the bytes inside each pixel keep their
    // order.
    rgb.Mirror();
    const uint8_t want[6] = {4, 5, 6, 1, 2, 3};
    EXPECT_EQ(std::memcmp(rgb.GetBits(), want, 6), 0);
}

TEST(ImageGeometry, NegativeComplementsEveryByte)
{
    CxImage img;
    makeGray(img, {{0, 1, 255}, {128, 7, 9}});
    // Only pixel bytes are inverted; the palette is not touched, so entry 0 stays black.
    img.Negative();
    EXPECT_EQ(indices(img), (Rows{{255, 254, 0}, {127, 248, 246}}));
    EXPECT_EQ(img.GetBits(0)[3], 255); // the fill byte too
    EXPECT_TRUE(sameColor(img.GetPaletteColor(0), tagRGBQUAD{0, 0, 0, 0}));
}

TEST(ImageGeometry, ExpandEightBit)
{
    const tagRGBQUAD white = {255, 255, 255, 0};
    CxImage img;
    makeGray(img, {{10, 20}, {30, 40}});
    // The arguments act as left, top, right and bottom margins, with row 0 as the bottom row. The
    // fill is the palette index nearest the colour, which is 255 for white in the gray palette.
    ASSERT_TRUE(img.Expand(1, 0, 1, 2, white));
    // The bottom margin is rows 0 and 1; the picture follows at columns 1..2.
    EXPECT_EQ(indices(img), (Rows{{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 10, 20, 255}, {255, 30, 40, 255}}));

    CxImage img2;
    makeGray(img2, {{10, 20}});
    // The colour (60, 60, 60) fills with index 60: one column on the right and two rows on top.
    ASSERT_TRUE(img2.Expand(0, 2, 1, 0, tagRGBQUAD{60, 60, 60, 0}));
    EXPECT_EQ(indices(img2), (Rows{{10, 20, 60}, {60, 60, 60}, {60, 60, 60}}));
    // A negative margin is refused, and the image keeps its width of 3.
    EXPECT_FALSE(img2.Expand(-1, 0, 0, 0, white));
    EXPECT_EQ(img2.GetWidth(), 3u);
}

TEST(ImageGeometry, ExpandOneBitAndColour)
{
    CxImage bits;
    const uint8_t row[4] = {0x40, 0, 0, 0}; // 0 1
    ASSERT_TRUE(bits.CreateFromArray(row, 2, 1, 1, 4, false));
    // At 1 bit the fill colour (250, 250, 250) is nearest entry 1, so the margins are 1s, and the
    // palette stays at 2 colours.
    ASSERT_TRUE(bits.Expand(1, 1, 0, 0, tagRGBQUAD{250, 250, 250, 0}));
    EXPECT_EQ(bits.GetNumColors(), 2u);
    EXPECT_EQ(indices(bits), (Rows{{1, 0, 1}, {1, 1, 1}}));

    CxImage rgb;
    const uint8_t px[4] = {1, 2, 3, 0};
    ASSERT_TRUE(rgb.CreateFromArray(px, 1, 1, 32, 4, false));
    // At 24 bits, the margin pixels take the colour's three bytes in stored order, 7, 8, 9: one
    // column on the left and one row at the bottom.
    ASSERT_TRUE(rgb.Expand(1, 0, 0, 1, tagRGBQUAD{7, 8, 9, 0}));
    const uint8_t row0[6] = {7, 8, 9, 7, 8, 9}, row1[6] = {7, 8, 9, 1, 2, 3};
    EXPECT_EQ(std::memcmp(rgb.GetBits(0), row0, 6), 0);
    EXPECT_EQ(std::memcmp(rgb.GetBits(1), row1, 6), 0);
}

TEST(ImageGeometry, MakeCenter)
{
    CxImage img;
    makeGray(img, {{10, 20}, {30, 40}});
    img.MakeCenter(2); // not wider: nothing
    EXPECT_EQ(img.GetWidth(), 2u);
    // Widening from 2 to 5 adds 3 columns, one on the left and two on the right, all filled with
    // index 255.
    img.MakeCenter(5);
    EXPECT_EQ(indices(img), (Rows{{255, 10, 20, 255, 255}, {255, 30, 40, 255, 255}}));
}

TEST(ImageGeometry, DrawLine)
{
    struct Case {
        const char* what;
        int sx, ex, sy, ey;
        Rows want;
    } cases[] = {
        {"shallow", 0, 3, 0, 1, {{9, 9, 0, 0}, {0, 0, 9, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"steep", 0, 1, 0, 3, {{9, 0, 0, 0}, {9, 0, 0, 0}, {0, 9, 0, 0}, {0, 9, 0, 0}}},
        {"backwards", 3, 0, 1, 0, {{9, 9, 0, 0}, {0, 0, 9, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"one point", 2, 2, 2, 2, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 9, 0}, {0, 0, 0, 0}}},
        {"clipped", -2, 5, 3, 3, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {9, 9, 9, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CxImage img;
        makeGray(img, Rows(4, std::vector<uint8_t>(4, 0)));
        // The argument order is start x, end x, start y, end y, colour. Points outside the image
        // are skipped, and a line drawn backwards covers the same dots.
        img.DrawLine(c.sx, c.ex, c.sy, c.ey, 9);
        EXPECT_EQ(indices(img), c.want);
    }
}

TEST(ImageDepth, IncreaseBpp)
{
    const uint8_t row[4] = {0x40, 0, 0, 0}; // 0 1 0
    struct Case {
        uint32_t from, to;
        bool ok;
        uint32_t colors;
    } cases[] = {
        {1, 4, true, 16}, {1, 8, true, 256}, {8, 8, true, 256}, {8, 4, false, 256},
        {8, 16, false, 256}, {1, 2, false, 2}, {1, 1, false, 2}, {4, 8, true, 256},
    };
    // 1 to 4, 1 to 8, 4 to 8 and 8 to 8 (a no-op) succeed; 8 to 4, 8 to 16, 1 to 2 and 1 to 1 fail
    // and keep the palette size. Either way the indices and entry 1 survive, and entries added
    // above a 1-bit palette are black.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        CxImage img;
        if (c.from == 8)
            makeGray(img, {{0, 1, 0}});
        else if (c.from == 4) {
            // 0x01 holds 4-bit dots 0 and 1, so the indices read 0, 1, 0, as with the other
            // sources.
            const uint8_t nib[4] = {0x01, 0x00, 0, 0};
            ASSERT_TRUE(img.CreateFromArray(nib, 3, 1, 4, 4, false));
        } else
            ASSERT_TRUE(img.CreateFromArray(row, 3, 1, 1, 4, false));
        const tagRGBQUAD entry1 = img.GetPaletteColor(1);
        EXPECT_EQ(img.IncreaseBpp(c.to), c.ok);
        EXPECT_EQ(img.GetNumColors(), c.colors);
        EXPECT_EQ(indices(img), (Rows{{0, 1, 0}}));
        EXPECT_TRUE(sameColor(img.GetPaletteColor(1), entry1));
        if (c.ok && c.from == 1) {
            EXPECT_TRUE(sameColor(img.GetPaletteColor(2), tagRGBQUAD{0, 0, 0, 0}));
        }
    }
}

TEST(ImageDepth, IncreaseToColour)
{
    CxImage img;
    makeGray(img, {{0, 100, 255}});
    // Raising 8 bits to 24 writes each dot's palette colour into its pixel bytes: 3 dots need 9
    // bytes, padded to 12.
    ASSERT_TRUE(img.IncreaseBpp(24));
    EXPECT_EQ(img.GetNumColors(), 0u);
    EXPECT_EQ(img.GetEffWidth(), 12u);
    const uint8_t want[9] = {0, 0, 0, 100, 100, 100, 255, 255, 255};
    EXPECT_EQ(std::memcmp(img.GetBits(), want, 9), 0);
    const tagRGBQUAD c = img.BlindGetPixelColor(1, 0);
    EXPECT_TRUE(sameColor(c, tagRGBQUAD{100, 100, 100, 0}));
    EXPECT_EQ(img.GetPixelIndex(1, 0), 0); // no palette, no indices
}
