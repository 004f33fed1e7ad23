// The filter's printer object: output streams, per-page print settings and the page pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <cups/raster.h>

#include "CxImage.h"
#include "morel_common.h"

// Flags of setRemoveBlankEdges: blank rows at the page's top or bottom are left out.
enum : uint8_t {
    MOREL_BLANK_EDGE_TOP = 0x02,
    MOREL_BLANK_EDGE_BOTTOM = 0x08,
};

// Folder of the BMP page dumps, and the bytes of this filter's own dumps kept there.
extern const char* const kMorelDumpFolder;
const unsigned long long kMorelDumpFolderCap = 64ull * 1024 * 1024;

class MorelPrinter {
public:
    struct UserData {};

    MorelPrinter();
    virtual ~MorelPrinter();
    MorelPrinter(const MorelPrinter&) = delete;
    MorelPrinter& operator=(const MorelPrinter&) = delete;

    // Device output of the processed page: one byte per dot, rows bytesPerLine apart.
    virtual void doPrintImage(const unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width) = 0;

    void SetPrintWidth(long width) { printWidth_ = width; }
    long GetPrintWidth() const { return printWidth_; }
    void setPageHeader(cups_page_header2_t* header) { pageHdr_ = header; }
    cups_page_header2_t* getPageHeader() const { return pageHdr_; }
    void setAntiWrinkle(int width) { antiWrinkle_ = width; }
    int getAntiWrinkle() const { return antiWrinkle_; }
    void setUseWQDithering(bool use) { useWQDithering_ = use; }
    bool getUseWQDithering() const { return useWQDithering_; }
    void setMaxMediaWidth(int width) { maxMediaWidth_ = width; }
    int getMaxMediaWidth() const { return maxMediaWidth_; }
    std::vector<FILE*>& getOutputStreams() { return outputStreams_; }
    void setVBarcodeOpt(int option) { vBarcodeOpt_ = option; }
    int getVBarcodeOpt() const { return vBarcodeOpt_; }
    void setBrightness(int brightness);
    int getBrightness() const { return brightness_; }
    void setContrast(int contrast);
    int getContrast() const { return contrast_; }
    void setPrintSpeed(const char* speed);
    int getPrintSpeed() const { return printSpeed_; }
    void setPrintDensity(int density);
    int getPrintDensity() const { return printDensity_; }
    void setHalftoneType(DitherType type) { halftoneType_ = type; }
    DitherType getHalftoneType() const { return halftoneType_; }
    void setNegativePrint(bool negative) { negativePrint_ = negative; }
    bool isNegativePrint() const { return negativePrint_; }
    void setRotate180Print(bool rotate) { rotate180Print_ = rotate; }
    bool isRotate180Print() const { return rotate180Print_; }
    void setMirrorPrint(bool mirror) { mirrorPrint_ = mirror; }
    bool isMirrorPrint() const { return mirrorPrint_; }
    void setRemoveBlankEdges(uint8_t flags) { removeBlankEdges_ = flags; }
    uint8_t getRemoveBlankEdges() const { return removeBlankEdges_; }
    void setSkipRightPixels(unsigned long pixels) { skipRightPixels_ = pixels; }
    unsigned long getSkipRightPixels() const { return skipRightPixels_; }
    void setUserData(UserData* data) { userData_ = data; }
    UserData* getUserData() const { return userData_; }

    // The same write on every output stream, in list order; write errors are ignored.
    void printStr(const char* text);
    void printByte(unsigned char byte);
    void printBytes(const unsigned char* bytes, size_t length);
    int printFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Runs one page through the pipeline and on to doPrintImage. Returns false when the
    // page could not be processed (it then got no bitmap and no print command).
    bool printImage(unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width);
    // The page pipeline: the 8-bit page lightened, turned, mirrored, dithered with type (or
    // the tattoo road), inverted for negative print and framed, written to result as one byte
    // a dot (255 light, 0 black); pimage is left on the processed image. Returns the bytes
    // written, 0 when a step failed.
    int PageProcess(DitherType type, unsigned char* pixels, int bytesPerLine, int width, int height,
                    unsigned char* result);
    // Writes the page as a BMP file (8-bit gray, or 1-bit when bitsPerPixel is 1) named by the
    // time pattern in imagePath_ and the job's page count.
    void saveImage(const unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width,
                   uint16_t bitsPerPixel);
    // Copies the image's pixel indexes into buffer, width bytes a row, rows stride bytes apart.
    void copyPixels(CxImage& image, unsigned char* buffer, int width, int height, int stride);
    // Copies a dithered image into buffer as bytes (index 1 as 255), complemented for negative
    // print.
    void copyProcessedPixels(CxImage* image, unsigned char* buffer, int width, int height, int stride);
    // Anti-wrinkle frame: centres the image on the canvas of its page size (A4, Letter,
    // Tattoo_A5, Tattoo_A6; other sizes get none) and sets bands along the canvas edges to 255,
    // antiWrinkle_ mm wide at the sides and 1 mm at top and bottom. Returns 0.
    long EnableAntiWrink(CxImage& image);
    // Packs the rows of one-byte dots in place into one bit a dot (top bit first, set for a
    // non-zero dot), leaving out the last skipRightPixels_ dots of a row. Returns the bytes
    // written.
    int GrayToMono(int bytesPerLine, int height, unsigned char* buffer);

    // Bytes that the result buffer of a page must hold: the pipeline writes it both at the
    // page's own row length and at the processed image's 4-byte-rounded row length.
    static size_t resultBufferSize(size_t bytesPerLine, size_t height, size_t width);

    // Whether a file name is one of the dump names (a numeric suffix included).
    static bool isDumpName(const char* name);
    // Keeps the dump folder bounded: removes this user's oldest dumps (regular files with
    // dump names, never through links) beyond capBytes. Returns how many were removed.
    static int pruneDumps(const char* folder, unsigned long long capBytes);

protected:
    CxImage cximage;
    CxImage wqResult_;
    CxImage* pimage = nullptr;
    char imagePath_[1024] = {};
    std::vector<FILE*> outputStreams_;
    cups_page_header2_t* pageHdr_ = nullptr;
    int maxMediaWidth_ = 0;
    long printWidth_ = 0;
    int brightness_ = 0;
    int vBarcodeOpt_ = 0;
    int contrast_ = 0;
    int printSpeed_ = 7;
    int printDensity_ = 8;
    DitherType halftoneType_ = DITHER_NONE;
    bool negativePrint_ = false;
    bool mirrorPrint_ = false;
    bool rotate180Print_ = false;
    int antiWrinkle_ = 0;
    bool useWQDithering_ = false;
    uint8_t removeBlankEdges_ = 0;
    unsigned long skipRightPixels_ = 0;
    UserData* userData_ = nullptr;
    int dpi_ = 300;
    // Set by doPrintImage when the page's bitmap could not be sent.
    bool printFailed_ = false;
    // The file image of a dump, kept for the next one (not zero-filled: every byte is written).
    std::unique_ptr<unsigned char[]> dumpBuffer_;
    size_t dumpBufferSize_ = 0;
};
