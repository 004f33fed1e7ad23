// Gray image and the tattoo dithering pipelines of the label filter.
// All floating-point work uses the own approximations below, never the math
// library, so that a page gives the same dots on every machine and build.
#pragma once

#include <cstdint>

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

WQImage wqTattooDithering(const WQImage& src);
WQImage wqTattooDitheringX8(const WQImage& src);

WQImage cvtGray(const WQImage& img);
int thresh_global_moments(const WQImage& gray);
void enh_piecewise_gamma(WQImage& img, int t, float g_low, float g_high);
void generateGaussianKernel1D(int size, double sigma, double* kernel);
void generateGaussianKernel(int size, double sigmaX, double sigmaY, double* kernel);
WQImage convolve1D(const WQImage& img, const double* kernel, int size, bool horizontal);
WQImage enh_gaussian_filter_fast(const WQImage& img, int size, double sigma);
WQImage enh_gaussian_filter(const WQImage& img, int size, double sigmaX, double sigmaY);
WQImage add_Weighted(const WQImage& a, const WQImage& b, float w);
WQImage enh_unsharp_mask(const WQImage& img, float amount, int size);
WQImage edf_cus(const WQImage& img, int T);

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

bool isWithinBounds(int x, int y, int width, int height);
