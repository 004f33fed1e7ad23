/*
 * Holds a bitmap in one calloc'd block: a copy of BITMAPINFOHEADER, biClrUsed palette entries,
 * then rows padded to 4-byte multiples (effWidth), with bits pointing past the palette. Accessors
 * read and write indices at 1, 4 and 8 bits, the first dot in the high bits, or blue-green-red
 * triples at 24 bits. Reshaping operations fill a work image made by CopyInfo, Create and
 * SetPalette, then Transfer moves its block here, so a failure before that leaves the old pixels.
 * Dither reduces a page to 1 bit by threshold, ordered or error-diffusion methods, with fast paths
 * for 8-bit pages; a one-colour nearest-index cache is dropped on each palette change.
 */
#include "CxImage.h"
#include "morel_bits.h"

#include <array>
#include <utility>

#include <cstdlib>
#include <cstring>

namespace {

// Largest block an image may hold: the header fields are 32-bit.
constexpr uint64_t kMaxImageBytes = 2147483647u;

// Ranks 0..15 of a 4x4 ordered-dither cell; orderedThreshold turns each rank into a level
// threshold.
const uint8_t kOrdered4x4[4][4] = {
    {0, 8, 2, 10},
    {12, 4, 14, 6},
    {3, 11, 1, 9},
    {15, 7, 13, 5},
};

// Already on the 0..255 level scale (each entry is a rank times 16), so an entry is compared with
// the level directly.
const uint8_t kBayer4x4[4][4] = {
    {0, 192, 48, 240},
    {128, 64, 176, 112},
    {32, 224, 16, 208},
    {160, 96, 144, 80},
};

// One target of an error-diffusion kernel: its offset from the current dot and its weight. In
// every table dy is never negative and dy 0 comes only with dx > 0, so each target lies after the
// current dot in scan order and is changed before it is visited.
struct DiffusionTarget {
    int dx;
    int dy;
    int weight;
};

// In every table divisor equals the sum of the first count weights, e.g. Floyd-Steinberg 7 + 3 + 5
// + 1 = 16, so the whole error is spread apart from truncation and targets off the page.
struct DiffusionKernel {
    int divisor;
    int count;
    DiffusionTarget targets[12];
};

constexpr DiffusionKernel kBurkes = {32, 7, {{1, 0, 8}, {2, 0, 4}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2}}};
constexpr DiffusionKernel kStucki = {42,
                                 12,
                                 {{1, 0, 8},
                                  {2, 0, 4},
                                  {-2, 1, 2},
                                  {-1, 1, 4},
                                  {0, 1, 8},
                                  {1, 1, 4},
                                  {2, 1, 2},
                                  {-2, 2, 1},
                                  {-1, 2, 2},
                                  {0, 2, 4},
                                  {1, 2, 2},
                                  {2, 2, 1}}};
constexpr DiffusionKernel kJarvis = {48,
                                 12,
                                 {{1, 0, 7},
                                  {2, 0, 5},
                                  {-2, 1, 3},
                                  {-1, 1, 5},
                                  {0, 1, 7},
                                  {1, 1, 5},
                                  {2, 1, 3},
                                  {-2, 2, 1},
                                  {-1, 2, 3},
                                  {0, 2, 5},
                                  {1, 2, 3},
                                  {2, 2, 1}}};
constexpr DiffusionKernel kSierra = {
    32, 10, {{1, 0, 5}, {2, 0, 3}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 5}, {1, 1, 4}, {2, 1, 2}, {-1, 2, 2}, {0, 2, 3}, {1, 2, 2}}};
constexpr DiffusionKernel kStevensonArce = {200,
                                        12,
                                        {{2, 0, 32},
                                         {-3, 1, 12},
                                         {-1, 1, 26},
                                         {1, 1, 30},
                                         {3, 1, 16},
                                         {-2, 2, 12},
                                         {0, 2, 26},
                                         {2, 2, 12},
                                         {-3, 3, 5},
                                         {-1, 3, 12},
                                         {1, 3, 12},
                                         {3, 3, 5}}};
constexpr DiffusionKernel kFloydSteinberg = {16, 4, {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}}};

// Any other method value gets the Floyd-Steinberg kernel.
const DiffusionKernel& kernelFor(long method)
{
    switch (method) {
    case CX_DITHER_BURKES: return kBurkes;
    case CX_DITHER_STUCKI: return kStucki;
    case CX_DITHER_JARVIS_JUDICE_NINKE: return kJarvis;
    case CX_DITHER_SIERRA: return kSierra;
    case CX_DITHER_STEVENSON_ARCE: return kStevensonArce;
    default: return kFloydSteinberg;
    }
}

// Saturates instead of wrapping: 300 becomes 255 and -40 becomes 0.
inline uint8_t clampByte(int64_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Error diffusion of an 8-bit page over row pointers, the divisor known to the
// compiler; light dots are set in the cleared one-bit rows of out.
template <int Divisor>
void diffuseGray(uint8_t* pixels, size_t stride, int64_t w, int64_t h, const DiffusionKernel& k, uint8_t* out,
                 size_t outStride)
{
    for (int64_t y = 0; y < h; y++) {
        const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
        uint8_t* outRow = out + static_cast<size_t>(y) * outStride;
        for (int64_t x = 0; x < w; x++) {
            const int64_t v = row[x];
            int64_t error = v;
            if (v > 128) {
                outRow[x >> 3] = static_cast<uint8_t>(outRow[x >> 3] | (0x80 >> (x & 7)));
                error = v - 255;
            }
            if (error == 0)
                continue; // every share would be 0
            for (int t = 0; t < k.count; t++) {
                const int64_t tx = x + k.targets[t].dx;
                const int64_t ty = y + k.targets[t].dy;
                if (tx < 0 || tx >= w || ty >= h)
                    continue;
                uint8_t& target = pixels[static_cast<size_t>(ty) * stride + static_cast<size_t>(tx)];
                target = clampByte(target + error * k.targets[t].weight / Divisor);
            }
        }
    }
}

// The largest |dx| (rows false) or dy (rows true) among the targets: 1 and 1 for Floyd-Steinberg,
// 2 and 1 for Burkes, 3 and 3 for Stevenson-Arce.
constexpr int kernelReach(const DiffusionKernel& k, bool rows)
{
    int reach = 0;
    for (int t = 0; t < k.count; t++) {
        const int d = rows ? k.targets[t].dy : (k.targets[t].dx < 0 ? -k.targets[t].dx : k.targets[t].dx);
        reach = d > reach ? d : reach;
    }
    return reach;
}

// Adds the shares of one source to all of its targets, the kernel unrolled; every
// target lies inside the page.
template <const DiffusionKernel& K, size_t... T>
inline void spreadInside(uint8_t* source, size_t stride, const int16_t (*shares)[511], int64_t error,
                         std::index_sequence<T...>)
{
    ((source[K.targets[T].dy * static_cast<ptrdiff_t>(stride) + K.targets[T].dx] = clampByte(
          source[K.targets[T].dy * static_cast<ptrdiff_t>(stride) + K.targets[T].dx] + shares[T][error + 255])),
     ...);
}

// The error diffusion of one kernel. The error lies in -255..255, so each target's share
// error * weight / divisor (truncated toward zero) comes from a table; away from the
// edges the targets need no bounds tests. Same targets, order and clamping as above.
template <const DiffusionKernel& K>
void diffuseKernel(uint8_t* pixels, size_t stride, int64_t w, int64_t h, uint8_t* out, size_t outStride)
{
    // Built per call on the stack, 511 entries per target. For example error -255 with weight 7
    // over 16 gives -1785 / 16, truncated to -111; error 100 gives 700 / 16 = 43.
    int16_t shares[K.count][511];
    for (int t = 0; t < K.count; t++)
        for (int e = -255; e <= 255; e++)
            shares[t][e + 255] = static_cast<int16_t>(static_cast<int64_t>(e) * K.targets[t].weight / K.divisor);
    // Both are compile-time constants because the kernel is a template argument.
    constexpr int reachX = kernelReach(K, false), reachY = kernelReach(K, true);
    for (int64_t y = 0; y < h; y++) {
        uint8_t* row = pixels + static_cast<size_t>(y) * stride;
        uint8_t* outRow = out + static_cast<size_t>(y) * outStride;
        // Targets never lie above the current row, so only the rows below need checking: with h =
        // 100 and a row reach of 1, rows 0..98 may take the fast path.
        const bool rowsInside = y + reachY < h;
        for (int64_t x = 0; x < w; x++) {
            const int64_t v = row[x];
            int64_t error = v;
            if (v > 128) {
                outRow[x >> 3] = static_cast<uint8_t>(outRow[x >> 3] | (0x80 >> (x & 7)));
                error = v - 255;
            }
            if (error == 0)
                continue; // every share would be 0
            // The fast path also needs every column offset on the page; spreadInside then adds all
            // shares with no per-target tests.
            if (rowsInside && x >= reachX && x + reachX < w) {
                spreadInside<K>(row + x, stride, shares, error, std::make_index_sequence<K.count>());
                continue;
            }
            // Near an edge, targets off the page are skipped and their share of the error is
            // dropped; ty is never negative because no target lies above.
            for (int t = 0; t < K.count; t++) {
                const int64_t tx = x + K.targets[t].dx;
                const int64_t ty = y + K.targets[t].dy;
                if (tx < 0 || tx >= w || ty >= h)
                    continue;
                uint8_t& target = pixels[static_cast<size_t>(ty) * stride + static_cast<size_t>(tx)];
                target = clampByte(target + shares[t][error + 255]);
            }
        }
    }
}

// Chooses the specialisation by the kernel's address, so only the six objects kernelFor can return
// reach their own; any other reference runs the Floyd-Steinberg one.
void diffuseGray(uint8_t* pixels, size_t stride, int64_t w, int64_t h, const DiffusionKernel& k, uint8_t* out,
                 size_t outStride)
{
    if (&k == &kBurkes)
        diffuseKernel<kBurkes>(pixels, stride, w, h, out, outStride);
    else if (&k == &kStucki)
        diffuseKernel<kStucki>(pixels, stride, w, h, out, outStride);
    else if (&k == &kJarvis)
        diffuseKernel<kJarvis>(pixels, stride, w, h, out, outStride);
    else if (&k == &kSierra)
        diffuseKernel<kSierra>(pixels, stride, w, h, out, outStride);
    else if (&k == &kStevensonArce)
        diffuseKernel<kStevensonArce>(pixels, stride, w, h, out, outStride);
    else
        diffuseKernel<kFloydSteinberg>(pixels, stride, w, h, out, outStride);
}

// The threshold and both ordered dithers as "light when the level is above T": for the
// 4x4 ordered dither d = level * 16 / 255 > M holds exactly when level > (255 * (M + 1) + 15) / 16 - 1.
inline int64_t orderedThreshold(long method, int64_t x, int64_t y)
{
    // For example rank 0 gives (255 + 15) / 16 - 1 = 15, so levels from 16 up are light; rank 15
    // gives 4095 / 16 - 1 = 254, so only 255 is light.
    if (method == CX_DITHER_ORDERED_4X4)
        return (255 * (kOrdered4x4[y & 3][x & 3] + 1) + 15) / 16 - 1;
    if (method == CX_DITHER_BAYER_4X4)
        return kBayer4x4[y & 3][x & 3];
    // CX_DITHER_THRESHOLD and every other method use a flat threshold of 128.
    return 128;
}

// Threshold-type dithers of an 8-bit page over row pointers, 8 dots to an output byte
// (the first dot in the top bit); the bits after the last dot stay 0 as Create left them.
void ditherOrdered(const uint8_t* pixels, size_t stride, int64_t w, int64_t h, long method, uint8_t* out,
                   size_t outStride)
{
    for (int64_t y = 0; y < h; y++) {
        // Sixteen thresholds per row; as they repeat every 4 columns they fit any start column
        // that is a multiple of 4, which both loops keep.
        uint8_t thresholds[16];
        for (int k = 0; k < 16; k++)
            thresholds[k] = static_cast<uint8_t>(orderedThreshold(method, k, y));
        const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
        uint8_t* outRow = out + static_cast<size_t>(y) * outStride;
        int64_t x = 0;
#if defined(__SSE2__)
        // Unsigned "above" as a signed compare of both sides shifted by 0x80.
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i limit = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(thresholds)), bias);
        for (; x + 16 <= w; x += 16) {
            const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), bias);
            // movemask sets bit i when dot x + i is above its threshold, so the first dot lands in
            // bit 0.
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, limit)));
            // The output byte wants the first dot in its top bit, so the low and high 8 bits of
            // the mask each go through morelReverseBits to form the two bytes.
            outRow[x >> 3] = morelReverseBits(mask);
            outRow[(x >> 3) + 1] = morelReverseBits(mask >> 8);
        }
#endif
        // Finishes the row 8 dots at a time; x is a multiple of 8 here, so thresholds[k] belongs
        // to column x + k, and the k loop stops at the last dot.
        for (; x < w; x += 8) {
            unsigned byte = 0;
            for (int k = 0; k < 8 && x + k < w; k++)
                byte |= static_cast<unsigned>(row[x + k] > thresholds[k]) << (7 - k);
            outRow[x >> 3] = static_cast<uint8_t>(byte);
        }
    }
}

} // namespace

// Starts with no block, so IsValid is false until a Create succeeds.
CxImage::CxImage()
    : header(), effWidth(0), bits(nullptr), imageType(0), lastError(), lastColor(), lastColorIndex(0),
      lastColorValid(false), dib(nullptr)
{
}

// Frees the block; an image emptied by Transfer has none to free.
CxImage::~CxImage()
{
    Destroy();
}

// biWidth is stored signed and is returned reinterpreted as unsigned.
uint32_t CxImage::GetWidth()
{
    return static_cast<uint32_t>(header.biWidth);
}

uint32_t CxImage::GetWidth() const
{
    return static_cast<uint32_t>(header.biWidth);
}

uint32_t CxImage::GetHeight()
{
    return static_cast<uint32_t>(header.biHeight);
}

uint32_t CxImage::GetHeight() const
{
    return static_cast<uint32_t>(header.biHeight);
}

uint32_t CxImage::GetEffWidth() const
{
    return effWidth;
}

uint32_t CxImage::GetNumColors() const
{
    return header.biClrUsed;
}

// The palette sits right after the header in the block; 24-bit images have biClrUsed 0 and get
// null.
tagRGBQUAD* CxImage::GetPalette() const
{
    if (!dib || header.biClrUsed == 0)
        return nullptr;
    return reinterpret_cast<tagRGBQUAD*>(dib + sizeof(BITMAPINFOHEADER));
}

uint32_t CxImage::GetPaletteSize()
{
    return header.biClrUsed * static_cast<uint32_t>(sizeof(tagRGBQUAD));
}

// Header, pixel rows and palette: the same sum Create allocated, e.g. 40 + 2 * 16 + 8 = 80 bytes
// for a 1-bit image 100 dots wide and 2 rows high.
uint32_t CxImage::GetSize()
{
    return header.biSize + header.biSizeImage + GetPaletteSize();
}

// Rows are counted in stored order, effWidth bytes apart: with effWidth 16, row 3 starts at bits +
// 48; a row at or past the height gives null.
uint8_t* CxImage::GetBits(uint32_t row)
{
    if (!dib)
        return nullptr;
    if (row == 0)
        return bits;
    if (static_cast<int64_t>(row) < header.biHeight)
        return bits + static_cast<size_t>(row) * effWidth;
    return nullptr;
}

bool CxImage::IsValid() const
{
    return dib != nullptr;
}

const char* CxImage::GetLastError()
{
    return lastError;
}

// Leaves the header and effWidth as they were; freeing a null block does nothing, so repeated
// calls are harmless.
bool CxImage::Destroy()
{
    std::free(dib);
    dib = nullptr;
    bits = nullptr;
    return true;
}

// Longer texts are cut to fit, and the last byte is always a terminator.
void CxImage::setError(const char* text)
{
    std::strncpy(lastError, text, sizeof(lastError) - 1);
    lastError[sizeof(lastError) - 1] = '\0';
}

// The nearest-colour answer belongs to one palette; a changed palette drops it.
void CxImage::invalidateNearest()
{
    lastColorValid = false;
}

// Any previous block is freed first, so a failed Create leaves the image empty with lastError set.
void* CxImage::Create(uint32_t dwWidth, uint32_t dwHeight, uint32_t wBpp, uint32_t imagetype)
{
    Destroy();
    if (dwWidth == 0 || dwHeight == 0) {
        setError("CxImage::Create : width and height must be greater than zero");
        return nullptr;
    }
    // Depth rounds up to 1, 4, 8 or 24: 0 gives 1, 2 gives 4, 5 gives 8, and anything above 8, 32
    // included, gives 24.
    if (wBpp <= 1)
        wBpp = 1;
    else if (wBpp <= 4)
        wBpp = 4;
    else if (wBpp <= 8)
        wBpp = 8;
    else
        wBpp = 24;

    // The palette size follows from the depth; 24-bit images have none.
    const uint32_t colors = wBpp == 1 ? 2 : wBpp == 4 ? 16 : wBpp == 8 ? 256 : 0;
    // Everything the block holds, rows padded, in 64 bits: a tall page one dot
    // wide must not wrap the size and get a block smaller than its rows.
    const uint64_t rowBytes = (static_cast<uint64_t>(wBpp) * dwWidth + 31) / 32 * 4;
    // rowBytes pads each row to whole 32-bit words: 100 dots at 1 bit need 131 / 32 = 4 words, 16
    // bytes, so 2 rows take 32.
    const uint64_t pixelBytes = rowBytes * dwHeight;
    const uint64_t blockBytes = sizeof(BITMAPINFOHEADER) + pixelBytes + 4ull * colors;
    // Both sides must fit the signed header fields and the whole block must stay within
    // kMaxImageBytes; header is left untouched when this fails.
    if (dwWidth > 0x7FFFFFFFu || dwHeight > 0x7FFFFFFFu || blockBytes > kMaxImageBytes) {
        setError("CXIMAGE_MAX_MEMORY exceeded");
        return nullptr;
    }

    header.biClrUsed = colors;
    effWidth = static_cast<uint32_t>(rowBytes);
    imageType = imagetype;
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = static_cast<int32_t>(dwWidth);
    header.biHeight = static_cast<int32_t>(dwHeight);
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(wBpp);
    header.biCompression = 0;
    header.biSizeImage = static_cast<uint32_t>(pixelBytes);

    // Cleared so that the row fill bytes never carry stale memory.
    dib = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(blockBytes)));
    if (!dib) {
        setError("CxImage::Create can't allocate memory");
        return nullptr;
    }
    // A new block brings new palette bytes, so a cached nearest colour no longer applies.
    invalidateNearest();
    std::memcpy(dib, &header, sizeof(header));
    BITMAPINFOHEADER stored;
    std::memcpy(&stored, dib, sizeof(stored));
    // bits starts after the stored header and the palette, e.g. 40 + 4 * 2 = 48 bytes into a 1-bit
    // image's block.
    bits = dib + stored.biSize + 4u * header.biClrUsed;
    return dib;
}

// pArray must hold dwHeight rows of dwBytesperline bytes; 32-bit input is stored at 24 bits by
// keeping the first three bytes of each 4-byte dot, and depths below 24 get a gray palette.
bool CxImage::CreateFromArray(const uint8_t* pArray, uint32_t dwWidth, uint32_t dwHeight, uint32_t dwBitsperpixel,
                              uint32_t dwBytesperline, bool bFlipImage)
{
    if (!pArray)
        return false;
    if (dwBitsperpixel != 1 && dwBitsperpixel != 4 && dwBitsperpixel != 8 && dwBitsperpixel != 24 &&
        dwBitsperpixel != 32)
        return false;
    if (!Create(dwWidth, dwHeight, dwBitsperpixel == 32 ? 24 : dwBitsperpixel, 0))
        return false;
    if (dwBitsperpixel < 24)
        SetGrayPalette();

    // Each row copies at most effWidth bytes, so a wider source stride never runs past the
    // destination row.
    const size_t copyBytes = effWidth < dwBytesperline ? effWidth : dwBytesperline;
    for (uint32_t i = 0; i < dwHeight; i++) {
        // With bFlipImage the first source row lands in the last stored row.
        const uint32_t row = bFlipImage ? dwHeight - 1 - i : i;
        uint8_t* dst = bits + static_cast<size_t>(row) * effWidth;
        const uint8_t* src = pArray + static_cast<size_t>(i) * dwBytesperline;
        if (dwBitsperpixel == 32) {
            for (uint32_t x = 0; x < dwWidth; x++) {
                dst[3 * static_cast<size_t>(x)] = src[4 * static_cast<size_t>(x)];
                dst[3 * static_cast<size_t>(x) + 1] = src[4 * static_cast<size_t>(x) + 1];
                dst[3 * static_cast<size_t>(x) + 2] = src[4 * static_cast<size_t>(x) + 2];
            }
        } else {
            std::memcpy(dst, src, copyBytes);
        }
    }
    return true;
}

// Copies nothing once this image holds a block; the header and dib are never copied, and the bits
// pointer taken here is replaced by the next Create.
void CxImage::CopyInfo(const CxImage& src)
{
    if (dib)
        return;
    effWidth = src.effWidth;
    bits = src.bits;
    imageType = src.imageType;
    std::memcpy(lastError, src.lastError, sizeof(lastError));
    lastColor = src.lastColor;
    lastColorIndex = src.lastColorIndex;
    lastColorValid = src.lastColorValid;
}

// Moves from's block here and resets from to an empty image, so only one object frees the block; a
// self-transfer does nothing.
bool CxImage::Transfer(CxImage& from, bool /*bTransferFrames*/)
{
    if (&from == this)
        return true;
    Destroy();
    header = from.header;
    effWidth = from.effWidth;
    bits = from.bits;
    imageType = from.imageType;
    std::memcpy(lastError, from.lastError, sizeof(lastError));
    lastColor = from.lastColor;
    lastColorIndex = from.lastColorIndex;
    lastColorValid = from.lastColorValid;
    dib = from.dib;

    from.header = BITMAPINFOHEADER();
    from.effWidth = 0;
    from.bits = nullptr;
    from.imageType = 0;
    std::memset(from.lastError, 0, sizeof(from.lastError));
    from.lastColor = tagRGBQUAD();
    from.lastColorIndex = 0;
    from.lastColorValid = false;
    from.dib = nullptr;
    return true;
}

// Images without a palette read 0; coordinates off the page return the first pixel byte as stored.
uint8_t CxImage::GetPixelIndex(int64_t x, int64_t y)
{
    if (!dib || header.biClrUsed == 0)
        return 0;
    if (x < 0 || y < 0 || x >= header.biWidth || y >= header.biHeight)
        return *bits;
    return BlindGetPixelIndex(x, y);
}

void CxImage::SetPixelIndex(int64_t x, int64_t y, uint8_t i)
{
    if (!dib || header.biClrUsed == 0)
        return;
    if (x < 0 || y < 0 || x >= header.biWidth || y >= header.biHeight)
        return;
    BlindSetPixelIndex(x, y, i);
}

// No bounds or palette checks: callers pass coordinates on the page. At 1 bit x = 10 reads byte 1
// at bit 5, the first dot in the top bit; at 4 bits an even x is the high nibble; other depths
// read 0.
uint8_t CxImage::BlindGetPixelIndex(int64_t x, int64_t y)
{
    const uint8_t* row = bits + static_cast<size_t>(y) * effWidth;
    switch (header.biBitCount) {
    case 8: return row[x];
    case 4: {
        const uint8_t b = row[x >> 1];
        return (x & 1) ? static_cast<uint8_t>(b & 0x0F) : static_cast<uint8_t>(b >> 4);
    }
    case 1: return static_cast<uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 1);
    default: return 0;
    }
}

// At 4 and 1 bits only the low 4 bits or the low bit of i are stored, and the other dots sharing
// the byte are kept.
void CxImage::BlindSetPixelIndex(int64_t x, int64_t y, uint8_t i)
{
    uint8_t* row = bits + static_cast<size_t>(y) * effWidth;
    switch (header.biBitCount) {
    case 8: row[x] = i; break;
    case 4: {
        uint8_t& b = row[x >> 1];
        if (x & 1)
            b = static_cast<uint8_t>((b & 0xF0) | (i & 0x0F));
        else
            b = static_cast<uint8_t>((b & 0x0F) | ((i & 0x0F) << 4));
        break;
    }
    case 1: {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        uint8_t& b = row[x >> 3];
        b = (i & 1) ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
        break;
    }
    default: break;
    }
}

// 24-bit pixels are stored blue, green, red; palette images answer with their palette entry, and
// the alpha flag is not used.
tagRGBQUAD CxImage::BlindGetPixelColor(int64_t x, int64_t y, bool /*bGetAlpha*/)
{
    if (!dib)
        return tagRGBQUAD();
    if (header.biClrUsed)
        return GetPaletteColor(BlindGetPixelIndex(x, y));
    tagRGBQUAD c;
    const uint8_t* p = bits + static_cast<size_t>(y) * effWidth + 3 * static_cast<size_t>(x);
    c.rgbBlue = p[0];
    c.rgbGreen = p[1];
    c.rgbRed = p[2];
    c.rgbReserved = 0;
    return c;
}

// Palette images store the nearest palette index instead of the colour itself.
void CxImage::BlindSetPixelColor(int64_t x, int64_t y, tagRGBQUAD c, bool /*bSetAlpha*/)
{
    if (!dib)
        return;
    if (header.biClrUsed) {
        BlindSetPixelIndex(x, y, GetNearestIndex(c));
        return;
    }
    uint8_t* p = bits + static_cast<size_t>(y) * effWidth + 3 * static_cast<size_t>(x);
    p[0] = c.rgbBlue;
    p[1] = c.rgbGreen;
    p[2] = c.rgbRed;
}

// An index past the palette, or a missing palette, gives an all-zero colour.
tagRGBQUAD CxImage::GetPaletteColor(uint8_t idx)
{
    tagRGBQUAD* pal = GetPalette();
    if (pal && idx < header.biClrUsed)
        return pal[idx];
    return tagRGBQUAD();
}

// Copies at most biClrUsed entries; memmove allows pPal to overlap this image's own palette.
void CxImage::SetPalette(const tagRGBQUAD* pPal, uint32_t nColors)
{
    tagRGBQUAD* pal = GetPalette();
    if (!pPal || !pal)
        return;
    const uint32_t n = nColors < header.biClrUsed ? nColors : header.biClrUsed;
    std::memmove(pal, pPal, n * sizeof(tagRGBQUAD));
    invalidateNearest();
}

// Alpha goes into rgbReserved; an index past the palette is ignored.
void CxImage::SetPaletteColor(uint8_t idx, uint8_t r, uint8_t g, uint8_t b, uint8_t alpha)
{
    tagRGBQUAD* pal = GetPalette();
    if (!pal || idx >= header.biClrUsed)
        return;
    pal[idx].rgbBlue = b;
    pal[idx].rgbGreen = g;
    pal[idx].rgbRed = r;
    pal[idx].rgbReserved = alpha;
    invalidateNearest();
}

void CxImage::SetGrayPalette()
{
    tagRGBQUAD* pal = GetPalette();
    if (!pal)
        return;
    // Evenly spaced grays from 0 up: 2 colours give 0 and 255, 16 give steps of 17, 256 give steps
    // of 1; with biClrUsed 0 GetPalette returned null before this.
    const uint32_t step = 255 / (header.biClrUsed - 1);
    for (uint32_t i = 0; i < header.biClrUsed; i++) {
        const uint8_t level = static_cast<uint8_t>(i * step);
        pal[i].rgbBlue = level;
        pal[i].rgbGreen = level;
        pal[i].rgbRed = level;
    }
    invalidateNearest();
}

// Searches the palette for the entry closest in squared RGB distance; alpha matters only for the
// one-entry cache.
uint8_t CxImage::GetNearestIndex(tagRGBQUAD c)
{
    tagRGBQUAD* pal = GetPalette();
    if (!pal)
        return 0;
    // Repeating the last colour skips the search; every palette change clears this cache.
    if (lastColorValid && c.rgbBlue == lastColor.rgbBlue && c.rgbGreen == lastColor.rgbGreen &&
        c.rgbRed == lastColor.rgbRed && c.rgbReserved == lastColor.rgbReserved)
        return lastColorIndex;
    lastColor = c;
    lastColorValid = true;

    // biClrImportant, when set, limits the search to the first entries, never past biClrUsed.
    uint32_t n = header.biClrImportant ? header.biClrImportant : header.biClrUsed;
    if (n > header.biClrUsed)
        n = header.biClrUsed;
    // Above the largest possible distance, 3 * 255 * 255 = 195075, so the first entry always
    // becomes the answer unless a nearer one follows; an exact match stops the search and ties
    // keep the lower index.
    long best = 200000;
    uint8_t answer = 0;
    for (uint32_t i = 0; i < n; i++) {
        const long db = static_cast<long>(c.rgbBlue) - pal[i].rgbBlue;
        const long dg = static_cast<long>(c.rgbGreen) - pal[i].rgbGreen;
        const long dr = static_cast<long>(c.rgbRed) - pal[i].rgbRed;
        const long d = db * db + dg * dg + dr * dr;
        if (d == 0) {
            answer = static_cast<uint8_t>(i);
            break;
        }
        if (d < best) {
            best = d;
            answer = static_cast<uint8_t>(i);
        }
    }
    lastColorIndex = answer;
    return answer;
}

// Builds a 256-entry level table for Lut. Brightness 0 and contrast 0 map each level to itself;
// contrast 100 doubles the distance from 128, so level 200 gives 72 * 2 + 128 = 272, clamped to
// 255.
bool CxImage::Light(int brightness, int contrast)
{
    if (!dib)
        return false;
    const float c = static_cast<float>(contrast + 100) / 100.0f;
    const int b = brightness + 128;
    uint8_t table[256];
    for (int i = 0; i < 256; i++) {
        const float t = static_cast<float>(i - 128) * c + static_cast<float>(b) + 0.5f;
        // The cast truncates toward zero before clamping.
        const int v = static_cast<int>(t);
        table[i] = clampByte(v);
    }
    return Lut(table);
}

bool CxImage::Lut(const uint8_t* pLut)
{
    if (!dib || !pLut)
        return false;
    const int64_t w = header.biWidth;
    const int64_t h = header.biHeight;
    // 8-bit and 24-bit rows are mapped byte by byte over width times bytes per dot, leaving the
    // row padding as it is.
    if (header.biBitCount == 8 || header.biBitCount == 24) {
        // 24-bit rows have no indices; the table then maps every colour byte.
        const size_t rowBytes = static_cast<size_t>(w) * (header.biBitCount / 8);
        for (int64_t y = 0; y < h; y++) {
            uint8_t* row = bits + static_cast<size_t>(y) * effWidth;
            for (size_t x = 0; x < rowBytes; x++)
                row[x] = pLut[row[x]];
        }
        return true;
    }
    // At 1 and 4 bits each index goes through the table and only its low bits are stored: a table
    // value of 18 at 4 bits is stored as 2.
    for (int64_t y = 0; y < h; y++)
        for (int64_t x = 0; x < w; x++)
            BlindSetPixelIndex(x, y, pLut[BlindGetPixelIndex(x, y)]);
    return true;
}

// Inverts every byte of the pixel data, padding included; for palette images this flips indices,
// not colours, e.g. 8-bit index 3 becomes 252 and 1-bit dots swap 0 and 1.
void CxImage::Negative()
{
    if (!dib)
        return;
    for (uint32_t i = 0; i < header.biSizeImage; i++)
        bits[i] = static_cast<uint8_t>(~bits[i]);
}

// Work image of the given size and depth with this image's palette; on
// failure its text is copied here.
bool CxImage::prepareWork(CxImage& work, uint32_t width, uint32_t height, uint32_t bpp)
{
    // CopyInfo must come before Create, since it copies nothing once work holds a block.
    work.CopyInfo(*this);
    if (!work.Create(width, height, bpp, imageType)) {
        std::memcpy(lastError, work.lastError, sizeof(lastError));
        return false;
    }
    // A 24-bit source has no palette, so nothing is copied then.
    work.SetPalette(GetPalette(), GetNumColors());
    return true;
}

void CxImage::Mirror()
{
    if (!dib)
        return;
    const int64_t w = header.biWidth;
    const int64_t h = header.biHeight;
    // Other depths keep their own depth and are mirrored pixel by pixel.
    const uint32_t bpp = header.biBitCount;
    char savedError[sizeof(lastError)];
    // prepareWork copies its failure text into lastError; the saved text is put back, so a failed
    // Mirror leaves both the pixels and lastError as they were.
    std::memcpy(savedError, lastError, sizeof(lastError));
    CxImage work;
    if (!prepareWork(work, static_cast<uint32_t>(w), static_cast<uint32_t>(h), bpp)) {
        std::memcpy(lastError, savedError, sizeof(lastError));
        return;
    }
    for (int64_t y = 0; y < h; y++) {
        const uint8_t* src = bits + static_cast<size_t>(y) * effWidth;
        uint8_t* dst = work.bits + static_cast<size_t>(y) * work.effWidth;
        // 8-bit and 24-bit rows are reversed directly; other depths go dot by dot through the
        // index accessors.
        if (bpp == 8) {
            for (int64_t x = 0; x < w; x++)
                dst[x] = src[w - 1 - x];
        } else if (bpp == 24) {
            for (int64_t x = 0; x < w; x++)
                std::memcpy(dst + 3 * x, src + 3 * (w - 1 - x), 3);
        } else {
            for (int64_t x = 0; x < w; x++)
                work.BlindSetPixelIndex(x, y, BlindGetPixelIndex(w - 1 - x, y));
        }
    }
    // The mirrored block replaces this one; Destroy inside Transfer frees the old block.
    Transfer(work);
}

// The result is always an 8-bit image with this image's palette; source dot (x, y) goes to (w-1-x,
// h-1-y), e.g. (0, 0) of a 3 by 2 page to (2, 1). It goes to iDst when one is given, otherwise it
// replaces this image.
bool CxImage::Rotate180(CxImage* iDst)
{
    if (!dib)
        return false;
    const int64_t w = header.biWidth;
    const int64_t h = header.biHeight;
    char savedError[sizeof(lastError)];
    std::memcpy(savedError, lastError, sizeof(lastError));
    CxImage work;
    if (!prepareWork(work, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 8)) {
        std::memcpy(lastError, savedError, sizeof(lastError));
        return false;
    }
    for (int64_t y = 0; y < h; y++)
        for (int64_t x = 0; x < w; x++)
            work.SetPixelIndex(w - 1 - x, h - 1 - y, BlindGetPixelIndex(x, y));
    if (iDst)
        iDst->Transfer(work);
    else
        Transfer(work);
    return true;
}

void CxImage::MakeCenter(int newWidth)
{
    // Only widens: a new width at or below the current one leaves the image as it is.
    if (!dib || static_cast<int64_t>(header.biWidth) >= newWidth)
        return;
    const int64_t w = header.biWidth;
    const int64_t h = header.biHeight;
    char savedError[sizeof(lastError)];
    std::memcpy(savedError, lastError, sizeof(lastError));
    CxImage work;
    // work is made at 8 bits whatever this image's depth.
    if (!prepareWork(work, static_cast<uint32_t>(newWidth), static_cast<uint32_t>(h), 8)) {
        std::memcpy(lastError, savedError, sizeof(lastError));
        return;
    }
    // The added columns are blank: the index nearest to white.
    tagRGBQUAD white = {255, 255, 255, 0};
    // Every dot starts blank, as the index nearest to white in the copied palette; for a gray
    // palette that is the last entry.
    std::memset(work.bits, work.GetNearestIndex(white), work.header.biSizeImage);
    // Extra columns are split with the odd one on the right: w = 5 in a new width of 10 gives
    // offset 2, two blank columns left and three right.
    const int64_t offset = (newWidth - w) / 2;
    for (int64_t y = 0; y < h; y++)
        for (int64_t x = 0; x < w; x++)
            work.SetPixelIndex(x + offset, y, BlindGetPixelIndex(x, y));
    Transfer(work);
}

bool CxImage::Expand(long left, long top, long right, long bottom, tagRGBQUAD canvascolor)
{
    // Negative margins are rejected; the new size is checked in 64 bits before Create checks the
    // block.
    if (!dib || left < 0 || top < 0 || right < 0 || bottom < 0)
        return false;
    const int64_t w = header.biWidth;
    const int64_t h = header.biHeight;
    const int64_t newW = w + left + right;
    const int64_t newH = h + top + bottom;
    if (newW > 0x7FFFFFFF || newH > 0x7FFFFFFF) {
        setError("CXIMAGE_MAX_MEMORY exceeded");
        return false;
    }
    CxImage work;
    work.CopyInfo(*this);
    // The new image keeps this image's depth and palette.
    if (!work.Create(static_cast<uint32_t>(newW), static_cast<uint32_t>(newH), header.biBitCount, imageType)) {
        std::memcpy(lastError, work.lastError, sizeof(lastError));
        return false;
    }
    work.SetPalette(GetPalette(), header.biClrUsed);

    if (header.biBitCount == 1 || header.biBitCount == 4) {
        const uint8_t p = work.GetNearestIndex(canvascolor);
        for (int64_t y = 0; y < newH; y++)
            for (int64_t x = 0; x < newW; x++) {
                // bottom counts stored rows from row 0, so the first bottom rows and the last top
                // rows are margin; inside, dot (x, y) comes from (x - left, y - bottom).
                const bool margin = x < left || x >= left + w || y < bottom || y >= bottom + h;
                work.BlindSetPixelIndex(x, y, margin ? p : GetPixelIndex(x - left, y - bottom));
            }
    } else if (header.biBitCount == 8) {
        // The whole 8-bit page is filled with the canvas index, then each source row is copied in
        // at column left and row y + bottom.
        std::memset(work.bits, work.GetNearestIndex(canvascolor), static_cast<size_t>(work.effWidth) * newH);
        for (int64_t y = 0; y < h; y++)
            std::memcpy(work.bits + static_cast<size_t>(y + bottom) * work.effWidth + left,
                        bits + static_cast<size_t>(y) * effWidth, static_cast<size_t>(w));
    } else {
        // 24-bit pages have no palette, so the canvas colour is written dot by dot before the rows
        // are copied in.
        for (int64_t y = 0; y < newH; y++) {
            uint8_t* row = work.bits + static_cast<size_t>(y) * work.effWidth;
            for (int64_t x = 0; x < newW; x++) {
                row[3 * x] = canvascolor.rgbBlue;
                row[3 * x + 1] = canvascolor.rgbGreen;
                row[3 * x + 2] = canvascolor.rgbRed;
            }
        }
        for (int64_t y = 0; y < h; y++)
            std::memcpy(work.bits + static_cast<size_t>(y + bottom) * work.effWidth + 3 * left,
                        bits + static_cast<size_t>(y) * effWidth, 3 * static_cast<size_t>(w));
    }
    Transfer(work);
    return true;
}

// Draws with SetPixelIndex, so dots off the page, or on an image without a palette, are dropped;
// the coordinates come as StartX, EndX, StartY, EndY.
void CxImage::DrawLine(int StartX, int EndX, int StartY, int EndY, uint8_t index)
{
    const int64_t dx = StartX <= EndX ? static_cast<int64_t>(EndX) - StartX : static_cast<int64_t>(StartX) - EndX;
    const int64_t dy = StartY <= EndY ? static_cast<int64_t>(EndY) - StartY : static_cast<int64_t>(StartY) - EndY;
    const int64_t xinc = EndX >= StartX ? 1 : -1;
    const int64_t yinc = EndY >= StartY ? 1 : -1;
    int64_t x = StartX;
    int64_t y = StartY;
    // Steps one dot along the longer axis and carries the shorter one with an accumulator started
    // at half the long span: (0, 0) to (4, 2) sets (0, 0), (1, 1), (2, 1), (3, 2) and (4, 2).
    if (dx >= dy) {
        int64_t num = dx / 2;
        for (int64_t i = 0; i <= dx; i++) {
            SetPixelIndex(x, y, index);
            num += dy;
            if (num >= dx) {
                num -= dx;
                y += yinc;
            }
            x += xinc;
        }
    } else {
        int64_t num = dy / 2;
        for (int64_t i = 0; i <= dy; i++) {
            SetPixelIndex(x, y, index);
            num += dx;
            if (num >= dy) {
                num -= dy;
                x += xinc;
            }
            y += yinc;
        }
    }
}

// Only raises the depth to 4, 8 or 24; the same depth succeeds unchanged and a lower one fails.
bool CxImage::IncreaseBpp(uint32_t nbit)
{
    if (!dib)
        return false;
    if (nbit != 4 && nbit != 8 && nbit != 24)
        return false;
    if (nbit == header.biBitCount)
        return true;
    if (nbit < header.biBitCount)
        return false;

    const int64_t w = header.biWidth;
    const int64_t h = header.biHeight;
    CxImage work;
    if (!prepareWork(work, static_cast<uint32_t>(w), static_cast<uint32_t>(h), nbit))
        return false;
    // 24-bit output takes each dot's palette colour.
    if (nbit == 24) {
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++)
                work.BlindSetPixelColor(x, y, BlindGetPixelColor(x, y));
    } else if (header.biBitCount == 1 && nbit == 8) {
        // One index byte per dot, 8 dots from each source byte at a time.
        static const auto expand = [] {
            // Maps a source byte to its eight dots, first dot first: 0xA0 gives 1, 0, 1, 0, 0, 0,
            // 0, 0.
            std::array<std::array<uint8_t, 8>, 256> table{};
            for (int b = 0; b < 256; b++)
                for (int k = 0; k < 8; k++)
                    table[b][k] = static_cast<uint8_t>((b >> (7 - k)) & 1);
            return table;
        }();
        for (int64_t y = 0; y < h; y++) {
            const uint8_t* src = bits + static_cast<size_t>(y) * effWidth;
            uint8_t* dst = work.bits + static_cast<size_t>(y) * work.effWidth;
            int64_t x = 0;
            // Whole source bytes first, then the dots of a last partial byte one by one.
            for (; x + 8 <= w; x += 8)
                std::memcpy(dst + x, expand[src[x >> 3]].data(), 8);
            for (; x < w; x++)
                dst[x] = expand[src[x >> 3]][x & 7];
        }
    } else {
        // The remaining widenings copy index by index; 1-bit and 4-bit indices fit unchanged in
        // the wider depth.
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++)
                work.BlindSetPixelIndex(x, y, BlindGetPixelIndex(x, y));
    }
    Transfer(work);
    return true;
}


bool CxImage::Dither(long method)
{
    if (!dib)
        return false;
    // A 1-bit page is already dithered and stays as it is.
    if (header.biBitCount == 1)
        return true;

    const int64_t w = header.biWidth;
    const int64_t h = header.biHeight;
    CxImage work;
    work.CopyInfo(*this);
    // The calloc'd block starts with every dot 0, so only light dots need setting.
    if (!work.Create(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1, imageType)) {
        std::memcpy(lastError, work.lastError, sizeof(lastError));
        return false;
    }

    // 8-bit pages take the table-driven paths; other depths go through the index accessors.
    const bool direct = header.biBitCount == 8;
    auto level = [&](int64_t x, int64_t y) -> int64_t {
        return direct ? bits[static_cast<size_t>(y) * effWidth + x] : BlindGetPixelIndex(x, y);
    };
    auto store = [&](int64_t x, int64_t y, uint8_t v) {
        if (direct)
            bits[static_cast<size_t>(y) * effWidth + x] = v;
        else
            BlindSetPixelIndex(x, y, v);
    };

    // Threshold and ordered methods compare each level with orderedThreshold; every other method
    // value picks an error-diffusion kernel.
    switch (method) {
    case CX_DITHER_THRESHOLD:
    case CX_DITHER_ORDERED_4X4:
    case CX_DITHER_BAYER_4X4:
        if (direct) {
            ditherOrdered(bits, effWidth, w, h, method, work.bits, work.effWidth);
            break;
        }
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++)
                work.BlindSetPixelIndex(x, y, level(x, y) > orderedThreshold(method, x, y) ? 1 : 0);
        break;
    default: {
        const DiffusionKernel& k = kernelFor(method);
        if (direct) {
            diffuseGray(bits, effWidth, w, h, k, work.bits, work.effWidth);
            break;
        }
        // Dots above 128 become 1 with error v - 255, others 0 with error v: level 200 gives error
        // -55, and Floyd-Steinberg adds -55 * 7 / 16 = -24 to the right neighbour. These errors
        // are written into this image's own pixels and vanish when Transfer replaces the block.
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++) {
                const int64_t v = level(x, y);
                int64_t error;
                if (v > 128) {
                    work.BlindSetPixelIndex(x, y, 1);
                    error = v - 255;
                } else {
                    work.BlindSetPixelIndex(x, y, 0);
                    error = v;
                }
                for (int t = 0; t < k.count; t++) {
                    const int64_t tx = x + k.targets[t].dx;
                    const int64_t ty = y + k.targets[t].dy;
                    if (tx < 0 || tx >= w || ty < 0 || ty >= h)
                        continue;
                    store(tx, ty, clampByte(level(tx, ty) + error * k.targets[t].weight / k.divisor));
                }
            }
        break;
    }
    }

    // Index 0 is black and 1 white, so the dots set above the threshold are white.
    work.SetPaletteColor(0, 0, 0, 0, 0);
    work.SetPaletteColor(1, 255, 255, 255, 0);
    Transfer(work);
    return true;
}
