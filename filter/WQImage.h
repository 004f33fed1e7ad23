// Gray image and the tattoo dithering pipelines of the label filter.
// All floating-point work uses the own approximations below, never the math
// library, so that a page gives the same dots on every machine and build.
#pragma once

#include <cstdint>

// Pixel layouts: one gray byte, or three or four colour bytes in the named order.
enum WQ_IMG_COLOR : int {
    WQ_IMG_GRAY = 0,
    WQ_IMG_BGR = 1,
    WQ_IMG_RGB = 2,
    WQ_IMG_BGRA = 3,
};

// Rows of width pixels with no fill bytes, channels bytes per pixel.
// A buffer that cannot be had (or a size that cannot exist) leaves data null;
// every function below then answers with a null-data image instead of
// throwing, so callers test data before use.
class WQImage {
public:
    WQImage(int width, int height, WQ_IMG_COLOR colorType, const uint8_t* src);
    WQImage(int width, int height, WQ_IMG_COLOR colorType);
    WQImage(const WQImage& other);
    WQImage(WQImage&& other) noexcept;
    WQImage& operator=(const WQImage& other);
    WQImage& operator=(WQImage&& other) noexcept;
    ~WQImage();

    int32_t width;
    int32_t height;
    int32_t channels;
    WQ_IMG_COLOR colorType;
    uint8_t* data;
};

// The "Tattoo" road: gray, piecewise gamma about level 64 (0.85 below, 0.7 above), unsharp
// mask, then error diffusion at the page's moment threshold; dots 0 (black) or 255.
WQImage wqTattooDithering(const WQImage& src);
// The "Tattoo_X8" road: as wqTattooDithering, with the gamma pivot at the moment threshold
// (0.5 below, 1.5 above).
WQImage wqTattooDitheringX8(const WQImage& src);

// The gray image of img (BT.601 weights for colour pixels).
WQImage cvtGray(const WQImage& img);
// The moment-preserving threshold of a gray image (Tsai); 128 when it has none.
int thresh_global_moments(const WQImage& gray);
// Maps every level through a gamma of g_low below t and g_high above it, t kept in place.
void enh_piecewise_gamma(WQImage& img, int t, float g_low, float g_high);
// A normalised Gaussian of size taps, centred on the middle tap.
void generateGaussianKernel1D(int size, double sigma, double* kernel);
// A normalised size x size Gaussian, row by row.
void generateGaussianKernel(int size, double sigmaX, double sigmaY, double* kernel);
// One pass of a 1-D kernel along the rows (horizontal) or the columns, edges repeated.
WQImage convolve1D(const WQImage& img, const double* kernel, int size, bool horizontal);
// Gaussian blur as two 1-D passes.
WQImage enh_gaussian_filter_fast(const WQImage& img, int size, double sigma);
// Gaussian blur with the full 2-D kernel, edges repeated.
WQImage enh_gaussian_filter(const WQImage& img, int size, double sigmaX, double sigmaY);
// a * (1 + w) - b * w per pixel, rounded and clamped to a byte.
WQImage add_Weighted(const WQImage& a, const WQImage& b, float w);
// Sharpens by amount percent against a Gaussian blur of size taps (sigma 3).
WQImage enh_unsharp_mask(const WQImage& img, float amount, int size);
// The tattoo error diffusion at threshold T over six neighbours; a light dot beside black
// ones passes on less than full white.
WQImage edf_cus(const WQImage& img, int T);

// The math of the pipelines, in single precision and the same on every machine:
// absolute value, square root (Newton), e^x (series), natural logarithm (Newton), a^b
// (-1 where undefined) and rounding half away from zero, saturating.
float myabs(float x);
float my_sqrt(float x);
float my_exp(float x);
float my_ln(float x);
float my_pow(float a, float b);
int my_round(float x);

template <typename T>
T myClamp(T v, T low, T high)
{
    return v < low ? low : (v > high ? high : v);
}

// True when (x, y) lies inside a width x height image.
bool isWithinBounds(int x, int y, int width, int height);
