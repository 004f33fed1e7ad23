// Tattoo dithering: the own float helpers, the threshold, the tone curve, the
// Gaussian blur and sharpening, the error diffusion and both pipelines.
#include "filter/WQImage.h"

#include "tests/filter/test_image_support.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace imagetest;

// Wraps a buffer of w * h levels as a one-channel gray image; the vector must hold at least that
// many bytes.
WQImage grayImage(int w, int h, const std::vector<uint8_t>& px)
{
    return WQImage(w, h, WQ_IMG_GRAY, px.data());
}

std::vector<uint8_t> pixels(const WQImage& img)
{
    // Copies the whole buffer of width * height * channels bytes. The size_t cast makes the
    // product in size_t rather than int.
    return std::vector<uint8_t>(img.data, img.data + static_cast<size_t>(img.width) * img.height * img.channels);
}

// Level shares of a page: (level, count) pairs laid out one after another.
std::vector<uint8_t> levels(std::initializer_list<std::pair<int, int>> shares)
{
    // For example, levels({{0, 3}, {128, 4}}) gives 0 0 0 128 128 128 128.
    std::vector<uint8_t> px;
    for (const auto& s : shares)
        px.insert(px.end(), static_cast<size_t>(s.second), static_cast<uint8_t>(s.first));
    return px;
}

// Rows of '0' (black) and '1' (white); any other byte shows as '?'.
std::vector<std::string> dots(const WQImage& img)
{
    // Reads data[y * width + x], one byte per dot, so it fits only one-channel results such as the
    // diffusion and pipeline outputs.
    std::vector<std::string> rows;
    for (int y = 0; y < img.height; y++) {
        std::string r;
        for (int x = 0; x < img.width; x++) {
            const uint8_t v = img.data[y * img.width + x];
            r += v == 0 ? '0' : v == 255 ? '1' : '?';
        }
        rows.push_back(r);
    }
    return rows;
}

// Non-finite inputs for the float helpers and my_round.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct FloatCase {
    const char* what;
    float got, want;
};

// EXPECT_EQ compares the floats for exact equality with no tolerance. Each expected value
// therefore pins the helper's rounding to the last bit.
void expectExactly(std::initializer_list<FloatCase> cases)
{
    for (const FloatCase& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

} // namespace

// The values the design gives, among them the truncated exponential's.
TEST(TattooMath, FloatHelpers)
{
    // Besides plain values, these pin the error results. Sqrt of a negative, ln of zero or a
    // negative, 0 to a negative power, and a negative base to a fractional power each return -1,
    // while 0^0 is 1.
    expectExactly({
        {"sqrt 4", my_sqrt(4), 2.0f},
        {"sqrt -4", my_sqrt(-4), -1.0f},
        {"sqrt 0", my_sqrt(0), 0.0f},
        {"sqrt 2", my_sqrt(2), 1.4142135f},
        {"sqrt 65025", my_sqrt(65025), 255.0f},
        {"exp 0", my_exp(0), 1.0f},
        {"exp 1", my_exp(1), 2.718282f},
        // Twenty Taylor terms fall short of e^10 = 22026.47.
        {"exp 10", my_exp(10), 21991.48f},
        {"exp -1", my_exp(-1), 0.36787942f},
        {"ln 1", my_ln(1), 0.0f},
        {"ln 0", my_ln(0), -1.0f},
        {"ln -3", my_ln(-3), -1.0f},
        {"ln 2", my_ln(2), 0.6931472f},
        {"pow 0^0", my_pow(0, 0), 1.0f},
        {"pow 0^2", my_pow(0, 2), 0.0f},
        {"pow 0^-1", my_pow(0, -1), -1.0f},
        {"pow -8^0.5", my_pow(-8, 0.5f), -1.0f},
        {"pow 0.25^0.5", my_pow(0.25f, 0.5f), 0.5f},
        {"abs -2.5", myabs(-2.5f), 2.5f},
        {"abs 3", myabs(3), 3.0f},
    });
}

// Exact results of the own approximations, stop rules and term limits included.
TEST(TattooMath, ApproximationsBitForBit)
{
    // Each long literal converts to its nearest float, and the helper must return exactly that
    // float. For example, exp 0.5 must be the float nearest 1.6487213373184204.
    expectExactly({
        {"exp 0.001", my_exp(0.001f), 1.0010005235671997f},
        {"exp 0.5", my_exp(0.5f), 1.6487213373184204f},
        {"exp 2.5", my_exp(2.5f), 12.182491302490234f},
        {"exp 7.25", my_exp(7.25f), 1408.071044921875f},
        {"exp 20", my_exp(20.0f), 271252288.0f},
        {"exp -3.5", my_exp(-3.5f), 0.03019738756120205f},
        {"ln 1/64", my_ln(0.015625f), -4.158883094787598f},
        {"ln 0.3", my_ln(0.3f), -1.2039729356765747f},
        {"ln 0.5", my_ln(0.5f), -0.6931472420692444f},
        {"ln 0.999", my_ln(0.999f), -0.0010006482480093837f},
        {"ln 3", my_ln(3.0f), 1.0986123085021973f},
        {"ln 200", my_ln(200.0f), 5.2983174324035645f},
        {"pow 1/32^0.85", my_pow(0.03125f, 0.85f), 0.05255601555109024f},
        {"pow 0.5^0.7", my_pow(0.5f, 0.7f), 0.6155721545219421f},
        {"pow 0.75^1.5", my_pow(0.75f, 1.5f), 0.6495190858840942f},
        {"pow 0.1^0.5", my_pow(0.1f, 0.5f), 0.31622782349586487f},
        {"sqrt 3", my_sqrt(3.0f), 1.732050895690918f},
        {"sqrt 10", my_sqrt(10.0f), 3.1622776985168457f},
        {"sqrt 1000", my_sqrt(1000.0f), 31.62277603149414f},
        // The absolute stop rule ends early on small arguments.
        {"sqrt 0.01", my_sqrt(0.01f), 0.1000005453824997f},
        {"sqrt 65000", my_sqrt(65000.0f), 254.9509735107422f},
    });
}

TEST(TattooMath, RoundClampBounds)
{
    // Halves round away from zero for both signs: 2.5 gives 3, -2.5 gives -3 and 254.5 gives 255,
    // while -0.49 and 0.49 both give 0.
    struct RoundCase {
        float x;
        int want;
    } rounds[] = {{2.5f, 3}, {-2.5f, -3}, {0.49f, 0}, {-0.49f, 0}, {254.5f, 255}, {1.5f, 2}, {-1.2f, -1}, {0.0f, 0}};
    for (const RoundCase& c : rounds)
        EXPECT_EQ(my_round(c.x), c.want) << c.x;
    // Beyond int: saturated, not undefined.
    EXPECT_EQ(my_round(1e20f), INT_MAX);
    EXPECT_EQ(my_round(-1e20f), INT_MIN);
    // NaN rounds to 0.
    EXPECT_EQ(my_round(kNaN), 0);

    // myClamp limits to the inclusive range given: -5 becomes 0, 300 becomes 255, and 17 is kept.
    EXPECT_EQ(myClamp(-5, 0, 255), 0);
    EXPECT_EQ(myClamp(300, 0, 255), 255);
    EXPECT_EQ(myClamp(17, 0, 255), 17);

    // isWithinBounds(x, y, 3, 2) takes width 3 and height 2. So x runs 0..2 and y runs 0..1, and
    // (3, 0) and (0, 2) are the first dots outside.
    struct BoundsCase {
        int x, y;
        bool inside;
    } bounds[] = {{0, 0, true}, {2, 1, true}, {3, 0, false}, {0, 2, false}, {-1, 0, false}, {0, -1, false}};
    for (const BoundsCase& c : bounds)
        EXPECT_EQ(isWithinBounds(c.x, c.y, 3, 2), c.inside) << c.x << "," << c.y;
}

TEST(TattooMath, NonFiniteArgumentsEnd)
{
    // NaN is the one value unequal to itself, so this checks that sqrt of NaN returns NaN.
    EXPECT_NE(my_sqrt(kNaN), my_sqrt(kNaN));
    // Infinity maps to infinity for both sqrt and ln.
    EXPECT_EQ(my_sqrt(kInf), kInf);
    EXPECT_NE(my_ln(kNaN), my_ln(kNaN));
    EXPECT_EQ(my_ln(kInf), kInf);
    // Large finite arguments outrun the truncated exponential; they still end.
    (void)my_ln(FLT_MAX);
    (void)my_ln(1e30f);
    (void)my_sqrt(FLT_MAX);
    (void)my_sqrt(1e-30f);
}

TEST(TattooThreshold, MomentPreservingLevels)
{
    const std::vector<uint8_t> ramp = levelRamp();
    struct Case {
        const char* what;
        std::vector<uint8_t> px;
        int want;
    } cases[] = {
        {"one level", levels({{7, 9}}), 128},
        {"one black page", levels({{0, 4}}), 128},
        {"30/40/30 at 0, 128, 255", levels({{0, 3}, {128, 4}, {255, 3}}), 128},
        {"50 and 200 in equal shares", levels({{50, 5}, {200, 5}}), 200},
        {"10% black, 90% white", levels({{0, 1}, {255, 9}}), 0},
        {"90% black, 10% white", levels({{0, 9}, {255, 1}}), 255},
        {"one of every level", ramp, 128},
        {"40, 60, 180, 220", levels({{40, 1}, {60, 1}, {180, 1}, {220, 1}}), 180},
    };
    // Each page is a single row: the width is the number of levels. Expected results: a page of
    // one level, even all black, gives 128, as does a symmetric spread such as the full ramp.
    // Two-level pages give one of their own levels: 200 for equal shares of 50 and 200, 0 when
    // black is the minority, and 255 when white is.
    for (const Case& c : cases) {
        WQImage img = grayImage(static_cast<int>(c.px.size()), 1, c.px);
        EXPECT_EQ(thresh_global_moments(img), c.want) << c.what;
    }
}

TEST(TattooGamma, PiecewiseTables)
{
    const std::vector<uint8_t> ramp = levelRamp();
    // The ramp is mapped through the curve and single levels are checked. The points fit pivot *
    // (x / pivot)^low below the pivot and pivot + (255 - pivot) * ((x - pivot) / (255 -
    // pivot))^high above it, with the fraction dropped. For example, at pivot 64 level 16 gives
    // 19.7, kept as 19, and level 96 gives 118.7, kept as 118.
    struct Case {
        int pivot;
        float low, high;
        std::vector<std::pair<int, int>> points;
    } cases[] = {
        {64, 0.85f, 0.7f,
         {{0, 0}, {1, 1}, {2, 3}, {16, 19}, {32, 35}, {63, 63}, {64, 64}, {65, 68}, {96, 118}, {128, 152},
          {192, 208}, {254, 254}, {255, 255}}},
        {255, 0.5f, 1.5f, {{1, 15}, {16, 63}, {64, 127}, {128, 180}, {254, 254}, {255, 255}}},
        // A pivot of 0 has no lower part; the whole range follows the upper curve.
        {0, 0.5f, 1.0f, {{0, 0}, {255, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pivot " << c.pivot);
        WQImage img = grayImage(256, 1, ramp);
        enh_piecewise_gamma(img, c.pivot, c.low, c.high);
        for (const auto& p : c.points)
            EXPECT_EQ(img.data[p.first], p.second) << "level " << p.first;
    }
}

// Whole tables for the pivots the pipelines can meet (64, any threshold, -1).
TEST(TattooGamma, WholeTableDigests)
{
    // Pivot 131 is the threshold of the mid-tone page in LargerPageDigest. Pivots 0, 1, 254, 255
    // and -1 sit at or past the ends of the range, where one side of the curve is short or empty.
    const std::vector<uint8_t> ramp = levelRamp();
    struct Case {
        int pivot;
        float low, high;
        uint64_t digest;
    } cases[] = {
        {64, 0.85f, 0.7f, 0xc9dadfa3cf73f54bull}, {131, 0.5f, 1.5f, 0xfd5573d111894808ull},
        {255, 0.5f, 1.5f, 0xa4a039962bfb50d5ull}, {0, 0.5f, 1.5f, 0x34fd560e5750494cull},
        {-1, 0.5f, 1.5f, 0xf3df2bb0d882d7a4ull},  {128, 0.5f, 1.5f, 0xfd94183cfe44a483ull},
        {1, 0.5f, 1.5f, 0xef4c39a9a0f6b23aull},   {254, 0.5f, 1.5f, 0x4678aa7df93b5422ull},
    };
    for (const Case& c : cases) {
        WQImage img = grayImage(256, 1, ramp);
        enh_piecewise_gamma(img, c.pivot, c.low, c.high);
        EXPECT_EQ(fnv1a(pixels(img)), c.digest) << "pivot " << c.pivot;
    }
}

TEST(TattooBlur, GaussianKernels)
{
    // Every entry starts at -7, so a write outside the 11 slots from k + 1 shows in k[0] or k[12].
    double k[13];
    for (double& v : k)
        v = -7.0;
    generateGaussianKernel1D(11, 3.0, k + 1);
    EXPECT_EQ(k[0], -7.0);
    EXPECT_EQ(k[12], -7.0);
    double sum = 0;
    for (int i = 0; i < 11; i++) {
        // Tap i equals tap 10 - i, so the kernel is symmetric about its centre k[6].
        EXPECT_EQ(k[1 + i], k[11 - i]) << "tap " << i;
        sum += k[1 + i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // For size 11 and sigma 3, the centre tap weighs about four times the edge tap.
    EXPECT_NEAR(k[6], 0.1423, 5e-5);
    EXPECT_NEAR(k[1], 0.0355, 5e-5);
    // The taps exactly: single-precision root and exponential, double elsewhere.
    const double taps[6] = {0.03548294139329203, 0.058501466190282486, 0.08630958407804142,
                            0.11394530578333403, 0.1346104727744036,   0.14230045956129284};
    // Only the first six taps are listed; the symmetry check above covers the rest.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(k[1 + i], taps[i]) << "tap " << i;

    // An even size writes its own entries only.
    double even[6] = {-7, -7, -7, -7, -7, -7};
    // Size 4 has no single centre tap. The sentinels check that it writes even[1] to even[4] only,
    // and those four still sum to 1.
    generateGaussianKernel1D(4, 1.0, even + 1);
    EXPECT_EQ(even[0], -7.0);
    EXPECT_EQ(even[5], -7.0);
    EXPECT_NEAR(even[1] + even[2] + even[3] + even[4], 1.0, 1e-12);

    // A 3 x 3 kernel is nine values; k2[9] is a sentinel just past them.
    double k2[9 + 1];
    k2[9] = -7;
    generateGaussianKernel(3, 1.0, 2.0, k2);
    EXPECT_EQ(k2[9], -7.0);
    double sum2 = 0;
    for (int i = 0; i < 9; i++)
        sum2 += k2[i];
    EXPECT_NEAR(sum2, 1.0, 1e-12);
    // Corners 0, 2 and 8 match, as symmetry in both x and y requires.
    EXPECT_EQ(k2[0], k2[2]);
    EXPECT_EQ(k2[0], k2[8]);
    // Rows run over y: with the wider sigma y the upper neighbour weighs more
    // than the left one.
    EXPECT_GT(k2[1], k2[3]);
}

TEST(TattooBlur, ConvolveRepeatsTheBorder)
{
    const double kernel[3] = {0.25, 0.5, 0.25};
    // The edge value repeats past the border. For 0 100 200 the first output is 0 * 0.25 + 0 * 0.5
    // + 100 * 0.25 = 25, and the last is 100 * 0.25 + 200 * 0.75 = 175. In 10 11 10 11 the middle
    // sums of 10.5 round up to 11, while the first, 10.25, stays 10.
    struct Case {
        int w, h;
        bool horizontal;
        std::vector<uint8_t> in, want;
    } cases[] = {
        {3, 1, true, {0, 100, 200}, {25, 100, 175}},
        {1, 3, false, {0, 100, 200}, {25, 100, 175}},
        {3, 1, false, {0, 100, 200}, {0, 100, 200}}, // one row: vertical pass changes nothing
        // 1 * 0.25 + 2 * 0.5 + 2 * 0.25 = 1.75 -> 2; 1 * 0.75 + 2 * 0.25 = 1.25 -> 1
        {2, 1, true, {1, 2}, {1, 2}},
        {4, 1, true, {10, 11, 10, 11}, {10, 11, 11, 11}},
    };
    for (const Case& c : cases) {
        WQImage img = grayImage(c.w, c.h, c.in);
        EXPECT_EQ(pixels(convolve1D(img, kernel, 3, c.horizontal)), c.want);
    }
}

// The pipelines' 11-tap kernel on rows whose dot 7 sums to just below a half:
// the sum is kept in double and only then rounded to single for my_round.
// Row 1: 173.4999913 in double (-> 173); summed in single it would reach 173.5
// (-> 174). Row 2: 110.4999965 in double, which single rounds to 110.5 (-> 111);
// rounding the double directly would give 110.
TEST(TattooBlur, ElevenTapSumsRoundThroughSingle)
{
    // The 11-tap, sigma 3 kernel the pipelines use.
    double kernel[11];
    generateGaussianKernel1D(11, 3.0, kernel);
    struct Case {
        std::vector<uint8_t> in, want;
    } cases[] = {
        {{18, 121, 225, 144, 167, 214, 204, 249, 136, 75, 150, 166},
         {82, 106, 131, 152, 165, 174, 177, 173, 167, 162, 159, 157}},
        {{184, 232, 239, 38, 119, 25, 240, 38, 107, 107, 245, 13},
         {175, 169, 156, 143, 131, 125, 118, 111, 103, 97, 85, 73}},
    };
    for (const Case& c : cases) {
        // Each input goes through both directions, as a 12 x 1 row and as a 1 x 12 column, and
        // must give the same values.
        EXPECT_EQ(pixels(convolve1D(grayImage(12, 1, c.in), kernel, 11, true)), c.want);
        EXPECT_EQ(pixels(convolve1D(grayImage(1, 12, c.in), kernel, 11, false)), c.want);
    }
}

TEST(TattooBlur, SharpeningWeights)
{
    WQImage a = grayImage(4, 1, {100, 10, 250, 0});
    WQImage b = grayImage(4, 1, {100, 50, 0, 1});
    // 4a - 3b, rounded and limited.
    EXPECT_EQ(pixels(add_Weighted(a, b, 3.0f)), (std::vector<uint8_t>{100, 0, 255, 0}));
    // With 0.5 the weights are 1.5 and -0.5. So 150 - 50 = 100, 15 - 25 = -10 is limited to 0, 375
    // is limited to 255, and -0.5 also ends at 0.
    EXPECT_EQ(pixels(add_Weighted(a, b, 0.5f)), (std::vector<uint8_t>{100, 0, 255, 0}));
    // Single precision: 1 + 0.3f ties to 1.2999999f, so 5 * alpha is 6.5 and
    // 10 * beta -3 exactly; 3.5 rounds to 4 (in double the sum is 3.4999996 -> 3).
    EXPECT_EQ(pixels(add_Weighted(grayImage(1, 1, {5}), grayImage(1, 1, {10}), 0.3f)), (std::vector<uint8_t>{4}));
    WQImage c = grayImage(2, 1, {7, 9});
    WQImage d = grayImage(2, 1, {8, 8});
    // 1.5 * 7 - 0.5 * 8 = 6.5 -> 7; 1.5 * 9 - 0.5 * 8 = 9.5 -> 10
    EXPECT_EQ(pixels(add_Weighted(c, d, 0.5f)), (std::vector<uint8_t>{7, 10}));

    std::vector<uint8_t> flat(15 * 9, 77);
    WQImage f = grayImage(15, 9, flat);
    // A constant page blurred with the border repeated and weights summing to 1 keeps its level.
    // The unsharp mask and both blurs must therefore return the flat page unchanged.
    EXPECT_EQ(pixels(enh_unsharp_mask(f, 300, 11)), flat);
    EXPECT_EQ(pixels(enh_gaussian_filter_fast(f, 11, 3.0)), flat);
    EXPECT_EQ(pixels(enh_gaussian_filter(f, 11, 3.0, 3.0)), flat);

    // A step is sharpened into an overshoot on both sides.
    WQImage step = grayImage(12, 1, {50, 50, 50, 50, 50, 50, 150, 150, 150, 150, 150, 150});
    // Dot 5 is the last 50 before the step and dot 6 the first 150.
    const std::vector<uint8_t> s = pixels(enh_unsharp_mask(step, 300, 11));
    EXPECT_LT(s[5], 50);
    EXPECT_GT(s[6], 150);
}

TEST(TattooDiffusion, CustomKernel)
{
    struct Case {
        const char* what;
        int w, h, T;
        std::vector<uint8_t> in;
        std::vector<std::string> want;
    } cases[] = {
        {"one row of 100", 3, 1, 128, {100, 100, 100}, {"010"}},
        {"3x3 of 200", 3, 3, 128, std::vector<uint8_t>(9, 200), {"111", "101", "111"}},
        {"strictly above the threshold", 2, 1, 100, {100, 101}, {"01"}},
        // T = -1 makes black white; its error of -255 then darkens the next dot.
        {"threshold below black", 2, 1, -1, {0, 0}, {"10"}},
        // A white dot with black dots to its left and above counts as 182.2:
        // 4x3, only the centre-left pixel (1,1) is white among black neighbours.
        {"white next to black", 4, 3, 128, {0, 0, 0, 0, 0, 250, 0, 0, 0, 0, 0, 0}, {"0000", "0100", "0000"}},
    };
    // T is the level a dot must exceed to turn white, so with T = 100 a dot of 100 stays dark. In
    // the single row of 100, the first dot is dark and passes 100 * 0.505786 = 50.6 to the right.
    // The second dot reaches 150.6 and turns white. Its error of 150.6 - 255 = -104.4 pulls the
    // third down to about 47, which stays dark.
    for (const Case& c : cases) {
        WQImage img = grayImage(c.w, c.h, c.in);
        EXPECT_EQ(dots(edf_cus(img, c.T)), c.want) << c.what;
    }
}

TEST(TattooDiffusion, ReducedWhiteLeavesLessError)
{
    // (1,1) = 200 with black to its left and above: e = 200 - 182.223 = 17.777;
    // its right neighbour gets 0.505786 of it. A right neighbour of 120 is then
    // above 128 (light); with the full 255 it would stay dark.
    WQImage img = grayImage(4, 3, {0, 0, 0, 0, 0, 200, 120, 0, 0, 0, 0, 0});
    EXPECT_EQ(dots(edf_cus(img, 128)), (std::vector<std::string>{"0000", "0110", "0000"}));
    WQImage edge = grayImage(3, 1, {200, 120, 0});
    // On the border the full 255 counts: 120 + 0.505786 * -55 stays dark.
    EXPECT_EQ(dots(edf_cus(edge, 128)), (std::vector<std::string>{"100"}));
}

// A page where an error share formed in double instead of single precision
// moves dots (row 6 column 3, row 7 column 2): each share e x weight is
// rounded to single before it is added.
TEST(TattooDiffusion, SharesInSinglePrecision)
{
    const std::vector<uint8_t> px = {
        6,   82,  46,  84,  44,  193, 108, 76,  61,  241, 227, 224, 120, 19,  128, 125,
        12,  109, 236, 22,  248, 148, 184, 4,   249, 115, 65,  162, 94,  91,  39,  137,
        90,  55,  135, 205, 152, 177, 102, 108, 163, 237, 142, 168, 110, 88,  6,   24,
        221, 249, 199, 168, 227, 60,  205, 211, 75,  27,  50,  172, 13,  227, 95,  73,
        103, 97,  129, 133, 184, 104, 84,  254, 66,  202, 65,  204, 83,  142, 241, 127,
        68,  143, 111, 143, 150, 68,  214, 56,  223, 123, 130, 57,  125, 68,  120, 178,
        191, 1,   5,   162, 13,  221, 29,  118, 101, 0,   100, 164, 65,  49,  167, 227,
        128, 29,  113, 80,  2,   153, 164, 143, 22,  249, 193, 215, 213, 246, 109, 98,
    };
    EXPECT_EQ(dots(edf_cus(grayImage(16, 8, px), 128)),
              (std::vector<std::string>{"0000010001110010", "0110111011010101", "0111110111101000",
                                        "1101101100010110", "0101100101110110", "0101101110101011",
                                        "1000010100010011", "0010011001111100"}));
}

TEST(TattooImage, OwnershipAndSizes)
{
    const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        WQ_IMG_COLOR type;
        int channels;
    } types[] = {{WQ_IMG_GRAY, 1}, {WQ_IMG_BGR, 3}, {WQ_IMG_RGB, 3}, {WQ_IMG_BGRA, 4}, {static_cast<WQ_IMG_COLOR>(9), 4}};
    // An unknown type such as 9 gets four channels, like BGRA, and every valid size allocates a
    // buffer.
    for (const Case& c : types) {
        WQImage img(1, 1, c.type);
        EXPECT_EQ(img.channels, c.channels) << c.type;
        EXPECT_NE(img.data, nullptr);
    }

    WQImage a(3, 2, WQ_IMG_GRAY, src);
    // Copying allocates a new buffer, so writing to b leaves a unchanged.
    WQImage b(a);
    EXPECT_NE(b.data, a.data);
    b.data[0] = 99;
    EXPECT_EQ(a.data[0], 1);
    WQImage c(1, 1, WQ_IMG_RGB);
    // Assigning a 3 x 2 gray image over a 1 x 1 RGB one takes the width, channels and bytes from
    // the source.
    c = a;
    EXPECT_EQ(c.width, 3);
    EXPECT_EQ(c.channels, 1);
    EXPECT_EQ(pixels(c), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    WQImage& self = c;
    // Assigning an image to itself through a reference keeps its bytes intact.
    c = self;
    EXPECT_EQ(pixels(c), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // Sizes that cannot exist fail like an allocation: no buffer, no exception.
    struct Bad {
        int w, h;
        WQ_IMG_COLOR type;
    } bad[] = {{-1, 5, WQ_IMG_GRAY}, {5, -1, WQ_IMG_GRAY}, {INT_MAX, INT_MAX, WQ_IMG_BGRA}, {70000, 70000, WQ_IMG_GRAY},
               {1, INT_MAX, WQ_IMG_RGB}};
    // Negative sizes and sizes whose byte count exceeds INT_MAX all leave data null, with or
    // without a source. A copy of such an image stays null too. Examples are 70000 * 70000 gray
    // bytes and INT_MAX rows of three bytes.
    for (const Bad& x : bad) {
        WQImage img(x.w, x.h, x.type);
        EXPECT_EQ(img.data, nullptr) << x.w << "x" << x.h;
        WQImage withSource(x.w, x.h, x.type, src);
        EXPECT_EQ(withSource.data, nullptr);
        WQImage copy(img);
        EXPECT_EQ(copy.data, nullptr);
    }
}

TEST(TattooImage, GrayConversion)
{
    struct Case {
        WQ_IMG_COLOR type;
        std::vector<uint8_t> px;
        uint8_t want;
    } cases[] = {
        {WQ_IMG_GRAY, {77}, 77},
        // 0.114 * 10 + 0.587 * 20 + 0.299 * 30 = 21.85
        {WQ_IMG_BGR, {10, 20, 30}, 22},
        {WQ_IMG_BGRA, {10, 20, 30, 255}, 22},
        // 0.299 * 10 + 0.587 * 20 + 0.114 * 30 = 18.15
        {WQ_IMG_RGB, {10, 20, 30}, 18},
        {static_cast<WQ_IMG_COLOR>(5), {10, 20, 30, 0}, 18},
        {WQ_IMG_RGB, {255, 255, 255}, 255},
    };
    // Type 5 gets the RGB weighting, 18 rather than 22, reading its first three bytes as R, G, B.
    for (const Case& c : cases) {
        WQImage img(1, 1, c.type, c.px.data());
        WQImage g = cvtGray(img);
        EXPECT_EQ(g.colorType, WQ_IMG_GRAY);
        EXPECT_EQ(g.channels, 1);
        EXPECT_EQ(g.data[0], c.want) << c.type;
    }
    const uint8_t two[6] = {0, 0, 0, 255, 255, 255};
    WQImage rgb(2, 1, WQ_IMG_RGB, two);
    // Black maps to 0 and full white to 255; the three weights sum to 1.
    EXPECT_EQ(pixels(cvtGray(rgb)), (std::vector<uint8_t>{0, 255}));
}

TEST(TattooPipeline, FixedPageBothTypes)
{
    // Levels come from a fixed formula in x and y, reduced mod 256; the page's moment threshold is
    // 124.
    const int W = 24, H = 12;
    std::vector<uint8_t> px(W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            px[y * W + x] = static_cast<uint8_t>((x * 11 + y * y * 3 + ((x * y) % 7) * 20) % 256);
    WQImage page = grayImage(W, H, px);
    EXPECT_EQ(thresh_global_moments(page), 124);

    struct Case {
        const char* what;
        // Both pipelines take the page by const reference and return a new image.
        WQImage (*run)(const WQImage&);
        std::vector<std::string> want;
    } cases[] = {
        {"Tattoo", wqTattooDithering,
         {"000000000001011111111111", "000111101111101111000100", "001101101111111100100100",
          "011110101111111101000001", "010111111101011010010010", "011111110110001000110011",
          "111111110000000111100011", "111111111100000000011111", "111000100011111111110111",
          "100100101111111110100100", "001011111010101010000001", "011110110100100101111011"}},
        {"Tattoo_X8", wqTattooDitheringX8,
         {"000000000000100111111111", "001111101111100111000100", "001101100111111100100100",
          "011010101111111101000000", "010111111101011010010010", "011111100110001000100010",
          "011111110000000111010011", "101111111100000000101101", "111000000011110111110111",
          "100000100111111110100100", "001010111010101010000001", "011110110100100001111010"}},
    };
    for (const Case& c : cases) {
        WQImage out = c.run(page);
        // ASSERT stops the case before dots would read a null buffer.
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(out.width, W);
        EXPECT_EQ(out.height, H);
        EXPECT_EQ(out.colorType, WQ_IMG_GRAY);
        EXPECT_EQ(dots(out), c.want) << c.what;
        EXPECT_EQ(pixels(page), px) << "the source is left alone";
    }
}

// The mid-tone page, where a changed rounding anywhere soon moves a dot.
TEST(TattooPipeline, LargerPageDigest)
{
    const int W = kMidToneWidth, H = kMidToneHeight;
    const std::vector<uint8_t> px = midTonePage();
    WQImage page = grayImage(W, H, px);
    // 131 is the pivot listed in the gamma table digests.
    EXPECT_EQ(thresh_global_moments(page), 131);
    struct Case {
        const char* what;
        WQImage (*run)(const WQImage&);
        uint64_t digest;
        // The count of dots at 255 sits alongside the hash, so a failure shows whether density
        // moved.
        int white;
    } cases[] = {
        {"Tattoo", wqTattooDithering, 0x399ea4a1af8f609cull, 7915},
        {"Tattoo_X8", wqTattooDitheringX8, 0x01a4c97ef9891c00ull, 7123},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> out = pixels(c.run(page));
        int white = 0;
        for (uint8_t v : out)
            white += v == 255;
        EXPECT_EQ(white, c.white) << c.what;
        EXPECT_EQ(fnv1a(out), c.digest) << c.what;
    }
}

TEST(TattooPipeline, EmptyAndFailedSources)
{
    for (auto run : {wqTattooDithering, wqTattooDitheringX8}) {
        // Width 0 makes an empty page, and the result keeps the 0 x 5 size.
        WQImage empty(0, 5, WQ_IMG_GRAY);
        WQImage out = run(empty);
        EXPECT_EQ(out.width, 0);
        EXPECT_EQ(out.height, 5);

        // A source whose buffer could not be had gives a result without one,
        // never an exception.
        WQImage failed(2, INT_MAX, WQ_IMG_GRAY);
        // 2 * INT_MAX bytes exceed INT_MAX, so this buffer is never made.
        ASSERT_EQ(failed.data, nullptr);
        WQImage r = run(failed);
        EXPECT_EQ(r.data, nullptr);
    }
    WQImage failed(2, INT_MAX, WQ_IMG_GRAY);
    EXPECT_EQ(cvtGray(failed).data, nullptr);
    // With no pixels the threshold is 128, the same as for a one-level page.
    EXPECT_EQ(thresh_global_moments(failed), 128);
    // Must simply return on a null buffer; there is no result to check.
    enh_piecewise_gamma(failed, 64, 0.85f, 0.7f);
    EXPECT_EQ(enh_unsharp_mask(failed, 300, 11).data, nullptr);
    EXPECT_EQ(enh_gaussian_filter_fast(failed, 11, 3.0).data, nullptr);
    EXPECT_EQ(edf_cus(failed, 128).data, nullptr);
    WQImage ok = grayImage(1, 1, {5});
    // A null buffer on either side gives a null result.
    EXPECT_EQ(add_Weighted(ok, failed, 3.0f).data, nullptr);
    EXPECT_EQ(add_Weighted(failed, ok, 3.0f).data, nullptr);
}

TEST(TattooPipeline, SmallPagesOnlyBlackAndWhite)
{
    struct Case {
        int w, h;
        uint8_t level;
    } cases[] = {{1, 1, 0}, {1, 1, 255}, {1, 7, 128}, {7, 1, 30}, {2, 2, 200}, {13, 11, 90}};
    // Sizes run from 1 x 1 to 13 x 11, including single rows and columns shorter than the 11-tap
    // kernel. Both pipelines must still leave only 0 or 255.
    for (const Case& c : cases)
        for (auto run : {wqTattooDithering, wqTattooDitheringX8}) {
            WQImage out = run(grayImage(c.w, c.h, std::vector<uint8_t>(c.w * c.h, c.level)));
            ASSERT_NE(out.data, nullptr);
            for (uint8_t v : pixels(out))
                EXPECT_TRUE(v == 0 || v == 255) << int(v);
        }
    // A white page stays white, a black one black.
    EXPECT_EQ(dots(wqTattooDithering(grayImage(3, 2, std::vector<uint8_t>(6, 255)))),
              (std::vector<std::string>{"111", "111"}));
    EXPECT_EQ(dots(wqTattooDitheringX8(grayImage(3, 2, std::vector<uint8_t>(6, 0)))),
              (std::vector<std::string>{"000", "000"}));
}
