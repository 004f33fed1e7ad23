// Page image of the label filter: one page of gray levels, or the one-bit
// halftone made from it, held in a single device-independent-bitmap block
// (information header, palette, rows padded to a multiple of 4 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

// A palette entry and a colour value: blue, green, red, reserved.
struct tagRGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

// The 40-byte BMP information header, as the BMP format names its fields.
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BMP information header must be 40 bytes");
static_assert(sizeof(tagRGBQUAD) == 4, "palette entry must be 4 bytes");

// Methods of CxImage::Dither, in the classic numbering: a threshold at 128, two ordered
// dithers and the error diffusions; every other number runs Floyd-Steinberg.
enum CxDitherMethod : long {
    CX_DITHER_THRESHOLD = 0,
    CX_DITHER_ORDERED_4X4 = 1,
    CX_DITHER_BURKES = 2,
    CX_DITHER_STUCKI = 3,
    CX_DITHER_JARVIS_JUDICE_NINKE = 4,
    CX_DITHER_SIERRA = 5,
    CX_DITHER_STEVENSON_ARCE = 6,
    CX_DITHER_BAYER_4X4 = 7,
    CX_DITHER_FLOYD_STEINBERG = 8,
};

class CxImage {
public:
    CxImage();
    ~CxImage();
    // An image owns its block alone; it is never copied by value.
    CxImage(const CxImage&) = delete;
    CxImage& operator=(const CxImage&) = delete;

    // Accessors.
    uint32_t GetWidth();
    uint32_t GetWidth() const;
    uint32_t GetHeight();
    uint32_t GetHeight() const;
    uint32_t GetEffWidth() const;
    uint32_t GetNumColors() const;
    tagRGBQUAD* GetPalette() const;
    uint32_t GetPaletteSize();
    uint32_t GetSize();
    uint8_t* GetBits(uint32_t row = 0);
    bool IsValid() const;
    const char* GetLastError();
    bool Destroy();

    // Construction and ownership.
    void* Create(uint32_t dwWidth, uint32_t dwHeight, uint32_t wBpp, uint32_t imagetype = 0);
    bool CreateFromArray(const uint8_t* pArray, uint32_t dwWidth, uint32_t dwHeight, uint32_t dwBitsperpixel,
                         uint32_t dwBytesperline, bool bFlipImage);
    void CopyInfo(const CxImage& src);
    bool Transfer(CxImage& from, bool bTransferFrames = true);

    // Pixels.
    uint8_t GetPixelIndex(int64_t x, int64_t y);
    void SetPixelIndex(int64_t x, int64_t y, uint8_t i);
    uint8_t BlindGetPixelIndex(int64_t x, int64_t y);
    void BlindSetPixelIndex(int64_t x, int64_t y, uint8_t i);
    tagRGBQUAD BlindGetPixelColor(int64_t x, int64_t y, bool bGetAlpha = true);
    void BlindSetPixelColor(int64_t x, int64_t y, tagRGBQUAD c, bool bSetAlpha = false);

    // Palette.
    tagRGBQUAD GetPaletteColor(uint8_t idx);
    void SetPalette(const tagRGBQUAD* pPal, uint32_t nColors = 256);
    void SetPaletteColor(uint8_t idx, uint8_t r, uint8_t g, uint8_t b, uint8_t alpha = 0);
    void SetGrayPalette();
    uint8_t GetNearestIndex(tagRGBQUAD c);

    // Processing.
    bool Light(int brightness, int contrast = 0);
    bool Lut(const uint8_t* pLut);
    void Negative();
    void Mirror();
    bool Rotate180(CxImage* iDst = nullptr);
    void MakeCenter(int newWidth);
    bool Expand(long left, long top, long right, long bottom, tagRGBQUAD canvascolor);
    void DrawLine(int StartX, int EndX, int StartY, int EndY, uint8_t index);
    bool IncreaseBpp(uint32_t nbit);
    bool Dither(long method = CX_DITHER_THRESHOLD);

protected:
    void setError(const char* text);
    void invalidateNearest();
    bool prepareWork(CxImage& work, uint32_t width, uint32_t height, uint32_t bpp);

    BITMAPINFOHEADER header;
    uint32_t effWidth;
    uint8_t* bits;
    uint32_t imageType;
    char lastError[256];
    tagRGBQUAD lastColor;
    uint8_t lastColorIndex;
    bool lastColorValid;
    uint8_t* dib;
};
