// Whole-program output per halftone name on one fixed page. The names select the classic
// method one place further down the list ("FloydSteinberg" runs the ordered dither, and so
// on); that mapping is intended and pinned here.
#include <gtest/gtest.h>

#include "filter/WQImage.h"
#include "tests/filter/filter_harness.h"

using namespace filtertest;

namespace {

const std::string kLabelPpd = std::string(FILTER_TEST_DATA) + "/label.ppd";
const unsigned kWidth = 13;
const unsigned kHeight = 8;

RasterPage fixedPage()
{
    RasterPage page{pageHeader(kWidth, kHeight), {}};
    for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x)
            page.pixels.push_back(static_cast<uint8_t>((90 + 5 * x + 7 * y + (x * y) % 11) % 256));
    }
    return page;
}

// The BITMAP data of the job's only page.
std::string bitmapData(const RunResult& r)
{
    const std::string head = "BITMAP 0,0,2," + std::to_string(kHeight) + ",0,";
    const size_t at = r.out.find(head);
    if (at == std::string::npos)
        return "<no bitmap>";
    return r.out.substr(at + head.size(), 2 * kHeight);
}

// Packs a processed page as the BITMAP does: a 1 bit for every 0 byte, pad bits 1.
std::string pack(const uint8_t* processed)
{
    std::string data;
    for (unsigned y = 0; y < kHeight; ++y) {
        unsigned char bytes[2] = {0, static_cast<unsigned char>(0xFF >> (kWidth % 8))};
        for (unsigned x = 0; x < kWidth; ++x) {
            if (processed[y * kWidth + x] == 0)
                bytes[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
        data.append(reinterpret_cast<char*>(bytes), 2);
    }
    return data;
}

class Halftones : public ::testing::Test {
protected:
    void SetUp() override { writeRaster(raster, {fixedPage()}); }
    RunResult run(const std::string& options) { return box.runJob(options, kLabelPpd, raster); }
    Sandbox box;
    std::string raster = box.path("job.ras");
};

struct HalftoneCase {
    const char* name;
    const char* data; // 8 rows of 2 bytes, worked out from the methods' rules for this page
};

TEST_F(Halftones, ClassicNamesGiveTheirShiftedMethods)
{
    const HalftoneCase cases[] = {
        {"None", "\xFF\x07\xFC\x07\xF0\x07\xE0\x07\xC0\x07\x80\x07\x00\x07\x00\x07"},           // threshold
        {"FloydSteinberg", "\x55\x57\xAA\xAF\x55\x57\xEA\xAF\x51\x17\xAA\xAF\x54\x47\xAA\xAF"}, // ordered 4x4
        {"Ordered", "\xDA\xA7\xA5\x2F\x6A\x97\x94\x8F\xAA\x57\x51\x07\x94\xA7\x49\x17"},        // Burkes
        {"Burkes", "\xDA\x97\xA9\x4F\x56\x47\xA9\x37\xA4\x87\x54\x97\x89\x27\x52\x07"},         // Stucki
        {"Stucki", "\xED\x27\x92\x97\xB2\x97\x59\x4F\x8A\x47\xD2\x27\x24\x97\x48\x87"},         // Jarvis-Judice-Ninke
        {"JarvisJudiceNinke", "\xED\x4F\x49\x27\xB5\x27\xA4\x97\x55\x4F\x92\x27\xA4\x07\x25\x97"}, // Sierra
        {"Sierra", "\xF9\x87\x8C\xCF\x98\x4F\xCC\xC7\x98\x07\x8C\xC7\x88\x47\x89\x17"},         // Stevenson-Arce
        {"StevensonArce", "\x55\x57\xAA\x27\x55\x57\xA8\x87\x55\x57\xA2\x07\x55\x57\x80\x07"},  // Bayer 4x4
    };
    for (const HalftoneCase& c : cases) {
        const RunResult r = run(std::string("HalftoneType=") + c.name);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(bitmapData(r), std::string(c.data, 2 * kHeight)) << c.name;
        EXPECT_TRUE(hasLine(r.err, "DEBUG:PageProcess: WQ dithering is disabled")) << c.name;
    }
}

TEST_F(Halftones, TattooNamesRunTheTattooPipelines)
{
    const RasterPage page = fixedPage();
    const WQImage source(kWidth, kHeight, WQ_IMG_GRAY, page.pixels.data());
    // The literals pin the bytes across builds and optimisation levels; they are the tattoo
    // pipelines' own result for this page, whose arithmetic the image tests check by hand.
    struct Case {
        const char* name;
        WQImage processed;
        const char* pinned;
    } cases[] = {
        {"Tattoo", wqTattooDithering(source),
         "\xED\x57\x52\x0F\x92\x87\x88\x47\xA2\x27\x44\x07\x21\x17\x00\x07"},
        {"Tattoo_X8", wqTattooDitheringX8(source),
         "\xDA\xAF\xA5\x4F\x48\x57\xA5\x17\x49\x4F\x92\x17\x48\x87\x95\x27"},
    };
    std::string previous;
    for (const Case& c : cases) {
        ASSERT_NE(c.processed.data, nullptr);
        const RunResult r = run(std::string("HalftoneType=") + c.name);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        const std::string data = bitmapData(r);
        EXPECT_EQ(data, pack(c.processed.data)) << c.name;
        EXPECT_EQ(data, std::string(c.pinned, 2 * kHeight)) << c.name;
        EXPECT_NE(data, previous) << "the two tattoo pipelines differ on this page";
        previous = data;
        EXPECT_TRUE(hasLine(r.err, "DEBUG:PageProcess: WQ dithering is enabled")) << c.name;
    }
}

// Negative print complements every data bit; the pad bits after each row stay 1.
TEST_F(Halftones, NegativeComplementsDataBitsOnBothPaths)
{
    for (const char* name : {"None", "Ordered", "Tattoo", "Tattoo_X8"}) {
        const std::string option = std::string("HalftoneType=") + name;
        const std::string plain = bitmapData(run(option));
        const std::string negative = bitmapData(run(option + " NegativeImage=True"));
        ASSERT_EQ(plain.size(), negative.size()) << name;
        for (size_t i = 0; i < plain.size(); ++i) {
            const unsigned char pad = i % 2 == 1 ? static_cast<unsigned char>(0xFF >> (kWidth % 8)) : 0;
            const unsigned char expected = static_cast<unsigned char>((~plain[i] & ~pad) | pad);
            EXPECT_EQ(static_cast<unsigned char>(negative[i]), expected) << name << " byte " << i;
        }
    }
}

} // namespace
