#include "WQImage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cfloat>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// Largest pixel buffer an image may own; the page image it feeds holds no more.
constexpr int64_t kMaxImageBytes = 2147483647;

int channelsOf(WQ_IMG_COLOR colorType)
{
    switch (colorType) {
    case WQ_IMG_GRAY: return 1;
    case WQ_IMG_BGR:
    case WQ_IMG_RGB: return 3;
    default: return 4;
    }
}

int64_t pixelCount(const WQImage& img)
{
    return static_cast<int64_t>(img.width) * img.height;
}

// Bytes of a width x height x channels buffer, or -1 when no such buffer can
// exist (a negative side, or more than an image may hold).
int64_t bufferBytes(int width, int height, int channels)
{
    if (width < 0 || height < 0)
        return -1;
    const int64_t pixels = static_cast<int64_t>(width) * height; // below 2^62
    if (pixels > kMaxImageBytes / channels)
        return -1;
    return pixels * channels;
}

// Null on any size that cannot exist or cannot be had, never an exception.
uint8_t* allocBytes(int64_t count)
{
    if (count < 0 || count > kMaxImageBytes)
        return nullptr;
    return new (std::nothrow) uint8_t[static_cast<size_t>(count)];
}

// Inside the pipelines a missing buffer ends the operation; the public entry
// points turn it into a null-data result.
void require(const WQImage& img)
{
    if (!img.data)
        throw std::bad_alloc();
}

// The answer of an operation that could not get its memory: the size it was
// asked for, no buffer.
WQImage failedImage(int width, int height)
{
    WQImage img(-1, -1, WQ_IMG_GRAY); // a size that cannot exist allocates nothing
    img.width = width;
    img.height = height;
    return img;
}

template <typename Fn>
WQImage guarded(const WQImage& in, Fn fn)
{
    if (!in.data)
        return failedImage(in.width, in.height);
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return failedImage(in.width, in.height);
    }
}

bool isFiniteFloat(float x)
{
    return x == x && x <= FLT_MAX && x >= -FLT_MAX;
}

float truncFloat(float x)
{
    // Every float of this size or more is already a whole number.
    if (!(myabs(x) < 8388608.0f))
        return x;
    return static_cast<float>(static_cast<int32_t>(x));
}

// Iterations that ought to settle within a few dozen steps are cut off far
// beyond that, so that no argument can keep them running.
constexpr int kIterationLimit = 100000;

// A kernel of size taps runs from -size/2 to size - 1 - size/2; for the odd
// sizes the pipelines use that is -size/2 .. size/2.
int firstTap(int size)
{
    return -(size / 2);
}

const struct {
    int dx;
    int dy;
    float weight;
} kTattooTargets[6] = {
    {1, 0, 0.505786f}, {2, 0, -0.052926f}, {-2, 1, 0.226194f}, {-1, 1, 0.128835f}, {0, 1, 0.243191f}, {1, 1, -0.111078f},
};

WQImage tattoo(const WQImage& src, bool pivotAtThreshold)
{
    if (pixelCount(src) <= 0)
        return src;
    return guarded(src, [&]() {
        WQImage gray = cvtGray(src);
        require(gray);
        const int T = thresh_global_moments(gray);
        if (pivotAtThreshold)
            enh_piecewise_gamma(gray, T, 0.5f, 1.5f);
        else
            enh_piecewise_gamma(gray, 64, 0.85f, 0.7f);
        WQImage sharp = enh_unsharp_mask(gray, 300, 11);
        require(sharp);
        return edf_cus(sharp, T);
    });
}

} // namespace

WQImage::WQImage(int w, int h, WQ_IMG_COLOR c, const uint8_t* src)
    : width(w), height(h), channels(channelsOf(c)), colorType(c), data(nullptr)
{
    const int64_t count = bufferBytes(w, h, channels);
    data = allocBytes(count);
    if (!data)
        return;
    if (src)
        std::memcpy(data, src, static_cast<size_t>(count));
    else
        std::memset(data, 0, static_cast<size_t>(count));
}

WQImage::WQImage(int w, int h, WQ_IMG_COLOR c)
    : width(w), height(h), channels(channelsOf(c)), colorType(c), data(nullptr)
{
    data = allocBytes(bufferBytes(w, h, channels));
}

WQImage::WQImage(const WQImage& other)
    : width(other.width), height(other.height), channels(other.channels), colorType(other.colorType), data(nullptr)
{
    if (!other.data)
        return;
    const int64_t count = bufferBytes(other.width, other.height, channels);
    data = allocBytes(count);
    if (data)
        std::memcpy(data, other.data, static_cast<size_t>(count));
}

WQImage::WQImage(WQImage&& other) noexcept
    : width(other.width), height(other.height), channels(other.channels), colorType(other.colorType), data(other.data)
{
    other.data = nullptr;
    other.width = other.height = other.channels = 0;
}

WQImage& WQImage::operator=(const WQImage& other)
{
    if (&other == this)
        return *this;
    width = other.width;
    height = other.height;
    channels = other.channels;
    colorType = other.colorType;
    delete[] data;
    data = nullptr;
    if (other.data) {
        const int64_t count = bufferBytes(other.width, other.height, channels);
        data = allocBytes(count);
        if (data)
            std::memcpy(data, other.data, static_cast<size_t>(count));
    }
    return *this;
}

WQImage& WQImage::operator=(WQImage&& other) noexcept
{
    if (&other == this)
        return *this;
    delete[] data;
    width = other.width;
    height = other.height;
    channels = other.channels;
    colorType = other.colorType;
    data = other.data;
    other.data = nullptr;
    other.width = other.height = other.channels = 0;
    return *this;
}

WQImage::~WQImage()
{
    delete[] data;
    data = nullptr;
    width = 0;
    height = 0;
    channels = 0;
}

WQImage wqTattooDithering(const WQImage& src)
{
    return tattoo(src, false);
}

WQImage wqTattooDitheringX8(const WQImage& src)
{
    return tattoo(src, true);
}

WQImage cvtGray(const WQImage& img)
{
    return guarded(img, [&]() {
        WQImage out(img.width, img.height, WQ_IMG_GRAY);
        require(out);
        const int64_t n = pixelCount(img);
        for (int64_t i = 0; i < n; i++) {
            const uint8_t* p = img.data + i * img.channels;
            if (img.colorType == WQ_IMG_GRAY) {
                out.data[i] = p[0];
                continue;
            }
            const float b0 = p[0], b1 = p[1], b2 = p[2];
            int v;
            if (img.colorType == WQ_IMG_BGR || img.colorType == WQ_IMG_BGRA)
                v = my_round((0.114f * b0 + 0.587f * b1) + 0.299f * b2);
            else
                v = my_round((0.299f * b0 + 0.587f * b1) + 0.114f * b2);
            out.data[i] = static_cast<uint8_t>(v);
        }
        return out;
    });
}

int thresh_global_moments(const WQImage& gray)
{
    const int64_t n = pixelCount(gray);
    if (!gray.data || n <= 0)
        return 128; // no pixels, no moments

    int64_t hist[256] = {};
    for (int64_t i = 0; i < n; i++)
        hist[gray.data[i]]++;

    float p[256];
    for (int k = 0; k < 256; k++)
        p[k] = static_cast<float>(hist[k]) / static_cast<float>(n);

    const float m0 = 1.0f;
    float m1 = 0.0f, m2 = 0.0f, m3 = 0.0f;
    for (int k = 0; k < 256; k++) {
        m1 = static_cast<float>(k) * p[k] + m1;
        m2 = static_cast<float>(k * k) * p[k] + m2;
        m3 = static_cast<float>(k * k * k) * p[k] + m3;
    }

    const float cd = m0 * m2 - m1 * m1;
    // A page of one gray level has no second moment about its mean: no threshold.
    if (cd == 0.0f)
        return 128;
    const float c0 = (m1 * m3 - m2 * m2) / cd;
    const float c1 = (m1 * m2 - m0 * m3) / cd;
    const float disc = static_cast<float>(static_cast<double>(c1 * c1) + static_cast<double>(c0) * -4.0);
    if (!isFiniteFloat(disc) || disc < 0.0f)
        return 128;

    const float s = my_sqrt(disc);
    const float z0 = 0.5f * (-c1 - s);
    const float z1 = 0.5f * (-c1 + s);
    const float p0 = (z1 - m1) / (z1 - z0);

    float cum = 0.0f;
    for (int k = 0; k < 256; k++) {
        cum = p[k] + cum;
        if (cum > p0)
            return k;
    }
    return -1;
}

void enh_piecewise_gamma(WQImage& img, int t, float g_low, float g_high)
{
    if (!img.data)
        return;
    uint8_t table[256];
    const float ft = static_cast<float>(t);
    const float upper = static_cast<float>(255 - t);
    for (int i = 0; i < 256; i++) {
        const float fi = static_cast<float>(i);
        int entry;
        if (i == t)
            entry = t; // the pivot maps to itself; at 255 this also avoids 0 / 0
        else if (i < t)
            entry = static_cast<int>(my_pow(fi / ft, g_low) * ft);
        else
            entry = static_cast<int>(my_pow((fi - ft) / upper, g_high) * upper + ft);
        table[i] = static_cast<uint8_t>(entry);
    }
    const int64_t n = pixelCount(img);
    for (int64_t i = 0; i < n; i++)
        img.data[i] = table[img.data[i]];
}

void generateGaussianKernel1D(int size, double sigma, double* kernel)
{
    if (size <= 0 || !kernel)
        return;
    const int first = firstTap(size);
    const double norm = 1.0 / (static_cast<double>(my_sqrt(static_cast<float>(6.283185307179586))) * sigma);
    for (int j = 0; j < size; j++) {
        const int i = first + j;
        const double e = (-0.5 * (static_cast<double>(i) * i)) / (sigma * sigma);
        kernel[j] = norm * static_cast<double>(my_exp(static_cast<float>(e)));
    }
    double sum = 0.0;
    for (int j = 0; j < size; j++)
        sum += kernel[j];
    for (int j = 0; j < size; j++)
        kernel[j] /= sum;
}

void generateGaussianKernel(int size, double sigmaX, double sigmaY, double* kernel)
{
    if (size <= 0 || !kernel)
        return;
    const int first = firstTap(size);
    const double norm = 1.0 / (6.283185307179586 * sigmaX * sigmaY);
    const size_t side = static_cast<size_t>(size);
    for (size_t row = 0; row < side; row++) {
        const double v = static_cast<double>(first + static_cast<int64_t>(row));
        for (size_t col = 0; col < side; col++) {
            const double u = static_cast<double>(first + static_cast<int64_t>(col));
            const double e = -(u * u) / (2 * sigmaX * sigmaX) - (v * v) / (2 * sigmaY * sigmaY);
            kernel[row * side + col] = norm * static_cast<double>(my_exp(static_cast<float>(e)));
        }
    }
    const size_t n = side * side;
    double sum = 0.0;
    for (size_t j = 0; j < n; j++)
        sum += kernel[j];
    for (size_t j = 0; j < n; j++)
        kernel[j] /= sum;
}

#if defined(__SSE2__)
// The taps of 8 side-by-side dots summed tap after tap (each dot as pixel * weight + sum, in
// kernel order); load(j, taps) gives tap j of the 8 dots as four pairs of doubles.
template <typename Load>
inline void sumTaps8(int size, const double* kernel, double* acc, Load load)
{
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < size; j++) {
        const __m128d weight = _mm_set1_pd(kernel[j]);
        __m128d taps[4];
        load(j, taps);
        a0 = _mm_add_pd(_mm_mul_pd(taps[0], weight), a0);
        a1 = _mm_add_pd(_mm_mul_pd(taps[1], weight), a1);
        a2 = _mm_add_pd(_mm_mul_pd(taps[2], weight), a2);
        a3 = _mm_add_pd(_mm_mul_pd(taps[3], weight), a3);
    }
    _mm_storeu_pd(acc, a0);
    _mm_storeu_pd(acc + 2, a1);
    _mm_storeu_pd(acc + 4, a2);
    _mm_storeu_pd(acc + 6, a3);
}
#endif

WQImage convolve1D(const WQImage& img, const double* kernel, int size, bool horizontal)
{
    return guarded(img, [&]() {
        WQImage out(img);
        require(out);
        if (size <= 0 || !kernel)
            return out;
        const int w = img.width;
        const int h = img.height;
        if (w <= 0 || h <= 0)
            return out;
        const int first = firstTap(size);
        // A row's dots are summed side by side, tap after tap: every dot still takes its
        // taps in kernel order with the same double operations, so the sums are the same
        // as one dot at a time, while the inner loops run over plain arrays.
        std::unique_ptr<double[]> sums(new double[static_cast<size_t>(w)]);
        const int64_t paddedLength = static_cast<int64_t>(w) + size - 1;
        std::unique_ptr<double[]> padded(horizontal ? new double[static_cast<size_t>(paddedLength)] : nullptr);
        for (int y = 0; y < h; y++) {
            double* __restrict acc = sums.get();
            for (int x = 0; x < w; x++)
                acc[x] = 0.0;
            if (horizontal) {
                // The row with its border dots repeated: tap j of dot x is line[x + j].
                const uint8_t* row = img.data + static_cast<int64_t>(y) * w;
                double* __restrict line = padded.get();
                for (int64_t p = 0; p < paddedLength; p++)
                    line[p] = row[myClamp(static_cast<int>(p) + first, 0, w - 1)];
                int x0 = 0;
#if defined(__SSE2__)
                for (; x0 + 8 <= w; x0 += 8) {
                    sumTaps8(size, kernel, acc + x0, [&](int j, __m128d* taps) {
                        const double* src = line + x0 + j;
                        for (int q = 0; q < 4; q++)
                            taps[q] = _mm_loadu_pd(src + 2 * q);
                    });
                }
#endif
                for (int j = 0; j < size; j++) {
                    const double weight = kernel[j];
                    const double* __restrict src = line + j;
                    for (int x = x0; x < w; x++)
                        acc[x] = src[x] * weight + acc[x];
                }
            } else {
                auto tapRow = [&](int j) {
                    return img.data + static_cast<int64_t>(myClamp(y + first + j, 0, h - 1)) * w;
                };
                int x0 = 0;
#if defined(__SSE2__)
                const __m128i zero = _mm_setzero_si128();
                for (; x0 + 8 <= w; x0 += 8) {
                    sumTaps8(size, kernel, acc + x0, [&](int j, __m128d* taps) {
                        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tapRow(j) + x0));
                        const __m128i words = _mm_unpacklo_epi8(bytes, zero);
                        const __m128i lo = _mm_unpacklo_epi16(words, zero);
                        const __m128i hi = _mm_unpackhi_epi16(words, zero);
                        taps[0] = _mm_cvtepi32_pd(lo);
                        taps[1] = _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0x4E));
                        taps[2] = _mm_cvtepi32_pd(hi);
                        taps[3] = _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0x4E));
                    });
                }
#endif
                for (int j = 0; j < size; j++) {
                    const double weight = kernel[j];
                    const uint8_t* __restrict src = tapRow(j);
                    for (int x = x0; x < w; x++)
                        acc[x] = static_cast<double>(src[x]) * weight + acc[x];
                }
            }
            uint8_t* dst = out.data + static_cast<int64_t>(y) * w;
            int x = 0;
#if defined(__SSE2__)
            // my_round of sums in 0 .. 255 is (x + 0.5f) truncated, 4 dots at a time; any
            // other sum (never from a kernel of positive taps summing to 1) takes the
            // scalar road below with the rest of the row.
            const __m128 low = _mm_setzero_ps(), high = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
            for (; x + 4 <= w; x += 4) {
                const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(acc + x)), _mm_cvtpd_ps(_mm_loadu_pd(acc + x + 2)));
                if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(f, low), _mm_cmple_ps(f, high))) != 0xF)
                    break;
                const __m128i r = _mm_cvttps_epi32(_mm_add_ps(f, half));
                const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
                const int four = _mm_cvtsi128_si32(bytes);
                std::memcpy(dst + x, &four, 4);
            }
#endif
            for (; x < w; x++)
                dst[x] = static_cast<uint8_t>(my_round(static_cast<float>(acc[x])));
        }
        return out;
    });
}

WQImage enh_gaussian_filter_fast(const WQImage& img, int size, double sigma)
{
    return guarded(img, [&]() {
        std::unique_ptr<double[]> kernel(new double[size > 0 ? size : 1]);
        generateGaussianKernel1D(size, sigma, kernel.get());
        WQImage tmp = convolve1D(img, kernel.get(), size, true);
        require(tmp);
        WQImage out = convolve1D(tmp, kernel.get(), size, false);
        require(out);
        return out;
    });
}

WQImage enh_gaussian_filter(const WQImage& img, int size, double sigmaX, double sigmaY)
{
    return guarded(img, [&]() {
        WQImage out(img.width, img.height, WQ_IMG_GRAY);
        require(out);
        const int taps = size > 0 ? size : 0;
        std::unique_ptr<double[]> kernel(new double[static_cast<size_t>(taps) * taps + 1]);
        generateGaussianKernel(taps, sigmaX, sigmaY, kernel.get());
        const int w = img.width;
        const int h = img.height;
        const int first = firstTap(taps);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double sum = 0.0;
                for (int row = 0; row < taps; row++) {
                    const int sy = myClamp(y + first + row, 0, h - 1);
                    for (int col = 0; col < taps; col++) {
                        const int sx = myClamp(x + first + col, 0, w - 1);
                        sum = static_cast<double>(img.data[static_cast<int64_t>(sy) * w + sx]) *
                                  kernel[static_cast<size_t>(row) * taps + col] +
                              sum;
                    }
                }
                out.data[static_cast<int64_t>(y) * w + x] = static_cast<uint8_t>(my_round(static_cast<float>(sum)));
            }
        return out;
    });
}

WQImage add_Weighted(const WQImage& a, const WQImage& b, float w)
{
    if (!b.data)
        return failedImage(a.width, a.height);
    return guarded(a, [&]() {
        const float alpha = 1 + w;
        const float beta = -w;
        WQImage out(a);
        require(out);
        int64_t n = pixelCount(a);
        if (pixelCount(b) < n)
            n = pixelCount(b);
        // Both inputs are bytes: every result is one of 256 x 256, each computed once
        // with the same single-precision steps.
        std::unique_ptr<uint8_t[]> table(new uint8_t[256 * 256]);
        for (int p = 0; p < 256; p++)
            for (int q = 0; q < 256; q++) {
                const float v = (static_cast<float>(p) * alpha + static_cast<float>(q) * beta) + 0.0f;
                table[p * 256 + q] = static_cast<uint8_t>(myClamp(my_round(v), 0, 255));
            }
        for (int64_t i = 0; i < n; i++)
            out.data[i] = table[a.data[i] * 256 + b.data[i]];
        return out;
    });
}

WQImage enh_unsharp_mask(const WQImage& img, float amount, int size)
{
    return guarded(img, [&]() {
        const float w = amount / 100;
        WQImage blur = enh_gaussian_filter_fast(img, size, 3.0);
        require(blur);
        WQImage out = add_Weighted(img, blur, w);
        require(out);
        return out;
    });
}

WQImage edf_cus(const WQImage& img, int T)
{
    return guarded(img, [&]() {
        const int w = img.width;
        const int h = img.height;
        WQImage out(w, h, WQ_IMG_GRAY);
        require(out);
        const int64_t n = pixelCount(img) > 0 ? pixelCount(img) : 0;
        std::unique_ptr<float[]> err(new float[static_cast<size_t>(n) + 1]());
        const float threshold = static_cast<float>(T);
        // A white dot next to black ones (left, above) counts as less than full white: the
        // three values of (1 - c) * -255, c formed as 0.1427 added once per black neighbour.
        const float none = 0, one = 0.1427f + none, two = 0.1427f + one;
        const float whiteShare[3] = {(1 - none) * -255, (1 - one) * -255, (1 - two) * -255};
        // The shares for the next row only change that row, and every dot there gets them
        // from its sources in scan order; so they are added once the row is done, dot by
        // dot in that order: the same single-precision sums as one source at a time.
        std::unique_ptr<float[]> rowErrors(new float[static_cast<size_t>(w > 0 ? w : 0) + 1]);
        const float wNext = kTattooTargets[0].weight, wNext2 = kTattooTargets[1].weight;
        const float wLeft2 = kTattooTargets[2].weight, wLeft = kTattooTargets[3].weight;
        const float wBelow = kTattooTargets[4].weight, wRight = kTattooTargets[5].weight;
        for (int y = 0; y < h; y++) {
            const int64_t base = static_cast<int64_t>(y) * w;
            float* rowErr = err.get() + base;
            const uint8_t* src = img.data + base;
            uint8_t* dst = out.data + base;
            float* source = rowErrors.get();
            const bool innerRow = y > 0 && y < h - 1;
            for (int x = 0; x < w; x++) {
                const float v = rowErr[x] + static_cast<float>(src[x]);
                float e;
                if (v > threshold) {
                    dst[x] = 255;
                    if (innerRow && x > 0 && x < w - 1)
                        e = whiteShare[(dst[x - 1] == 0) + (dst[x - w] == 0)] + v;
                    else
                        e = v - 255;
                } else {
                    dst[x] = 0;
                    e = v;
                }
                source[x] = e;
                if (x + 1 < w)
                    rowErr[x + 1] = rowErr[x + 1] + e * wNext;
                if (x + 2 < w)
                    rowErr[x + 2] = rowErr[x + 2] + e * wNext2;
            }
            if (y + 1 >= h)
                continue;
            // Dot c of the next row takes the shares of sources c-1 (1, 1), c (0, 1),
            // c+1 (-1, 1) and c+2 (-2, 1), in this order, where the source exists.
            float* next = rowErr + w;
            for (int c = 0; c < w; c++) {
                float sum = next[c];
                if (c >= 1)
                    sum = sum + source[c - 1] * wRight;
                sum = sum + source[c] * wBelow;
                if (c + 1 < w)
                    sum = sum + source[c + 1] * wLeft;
                if (c + 2 < w)
                    sum = sum + source[c + 2] * wLeft2;
                next[c] = sum;
            }
        }
        return out;
    });
}

float myabs(float x)
{
    return x < 0 ? -x : x;
}

float my_sqrt(float x)
{
    if (x < 0)
        return -1;
    if (x == 0)
        return 0;
    if (!isFiniteFloat(x))
        return x;
    float r = x / 2;
    for (int step = 0; step < kIterationLimit; step++) {
        const float n = 0.5f * (r + x / r);
        if (static_cast<double>(myabs(n - r)) < 0.000001)
            return r;
        r = n;
    }
    return r;
}

float my_exp(float x)
{
    if (x < 0)
        return static_cast<float>(1.0 / static_cast<double>(my_exp(-x)));
    float s = 1;
    float t = 1;
    for (int i = 1; i <= 20; i++) {
        t = (x / static_cast<float>(i)) * t;
        s = t + s;
        if (static_cast<double>(t) < 0.000001)
            break;
    }
    return s;
}

float my_ln(float x)
{
    if (x <= 0)
        return -1;
    if (!isFiniteFloat(x))
        return x;
    float y = (x - 1) / (1 + x);
    for (int step = 0; step < kIterationLimit; step++) {
        const float n = y - (my_exp(y) - x) / x;
        if (static_cast<double>(myabs(n - y)) < 0.000001)
            return y;
        y = n;
    }
    return y;
}

float my_pow(float a, float b)
{
    if (a == 0) {
        if (b == 0)
            return 1;
        return b > 0 ? 0 : -1;
    }
    if (a < 0 && b - truncFloat(b) != 0)
        return -1;
    return my_exp(b * my_ln(a));
}

int my_round(float x)
{
    const float r = static_cast<double>(x) >= 0 ? x + 0.5f : x - 0.5f;
    // Out-of-range values saturate rather than overflow the conversion.
    if (!(r == r))
        return 0;
    if (r >= 2147483648.0f)
        return INT_MAX;
    if (r <= -2147483648.0f)
        return INT_MIN;
    return static_cast<int>(r);
}

bool isWithinBounds(int x, int y, int width, int height)
{
    return x >= 0 && x < width && y >= 0 && y < height;
}
