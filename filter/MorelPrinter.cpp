/*
 * Turns one page of 8-bit gray levels into halftoned dots and hands them to doPrintImage.
 * printImage counts blank edge lines and dumps the input as a BMP. PageProcess then loads the page
 * into cximage, applies brightness, contrast, rotation and mirroring, and halftones it with either
 * the WQ tattoo dithering (into wqResult_) or CxImage::Dither. It may also invert and frame the
 * page, and it leaves the result in pimage. printImage dumps and prints pimage and then clears it,
 * so pimage is only meaningful between those two steps. saveImage names each dump from the
 * imagePath_ pattern and page_index, and pruneDumps uses isDumpName to trim old dumps in the
 * shared folder.
 */
#include "MorelPrinter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "WQImage.h"

namespace {

// Each pattern takes year, month, day, hour, minute, second and the page counter in that order;
// this matches the snprintf in saveImage and the shape isDumpName accepts.
const char kOriginImagePath[] = "/var/spool/cups/tmp/origin_%d-%d-%d_%d_%d_%d_%ld.bmp";
const char kDitheredImagePath[] = "/var/spool/cups/tmp/dithered_%d-%d-%d_%d_%d_%d_%ld.bmp";
const char kDefaultImagePath[] = "/var/spool/cups/tmp/prnimg_%d-%d-%d_%d_%d_%d_%ld.bmp";
// Must stay in step with the pattern prefixes above: isDumpName only accepts names starting with
// one of these, so pruneDumps leaves every other file alone.
const char* const kDumpPrefixes[] = {"origin_", "dithered_", "prnimg_"};

// Expects low <= high; a value outside the range is pinned to the nearer bound.
int clampInt(int value, int low, int high)
{
    return value < low ? low : (value > high ? high : value);
}

// Writes byte by byte in little-endian order, as BMP headers need, whatever the host byte order.
void putLe16(unsigned char* at, unsigned value)
{
    at[0] = static_cast<unsigned char>(value & 0xFF);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

void putLe32(unsigned char* at, unsigned long value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// Row size of an 8-bit image padded to a 4-byte boundary, as in a DIB: width 5 gives (40 + 31) /
// 32 * 4 = 8 bytes.
size_t effectiveRowBytes(size_t width)
{
    return ((8 * width + 31) / 32) * 4;
}

// Returns the position after a run of one or more digits, or null when p does not start with a
// digit, so an empty field fails the match.
const char* skipDigits(const char* p)
{
    if (*p < '0' || *p > '9')
        return nullptr;
    while (*p >= '0' && *p <= '9')
        ++p;
    return p;
}

// A candidate for pruning: the name relative to the dump folder, the modification time for
// ordering and the size for the cap.
struct DumpFile
{
    std::string name;
    struct timespec modified;
    unsigned long long size;
};

} // namespace

const char* const kMorelDumpFolder = "/var/spool/cups/tmp";

MorelPrinter::MorelPrinter()
{
    // Until printImage switches the pattern, saveImage names dumps with the prnimg_ pattern.
    morelStrCpy(imagePath_, kDefaultImagePath, sizeof imagePath_);
    // Standard output starts as the only stream the print helpers write to.
    outputStreams_.push_back(stdout);
}

MorelPrinter::~MorelPrinter() = default;

void MorelPrinter::setBrightness(int brightness)
{
    // Kept within -100..100; PageProcess multiplies it by 5 before passing it to Light.
    brightness_ = clampInt(brightness, -100, 100);
}

void MorelPrinter::setContrast(int contrast)
{
    // Kept within -100..100; PageProcess multiplies it by 2 before passing it to Light.
    contrast_ = clampInt(contrast, -100, 100);
}

void MorelPrinter::setPrintSpeed(const char* speed)
{
    // Null, non-numeric or non-positive text gives speed 1, and anything above 15 gives 15: "20"
    // becomes 15, "abc" parses as 0 and becomes 1.
    const long value = speed ? strtol(speed, nullptr, 10) : 0;
    printSpeed_ = value <= 0 ? 1 : (value > 15 ? 15 : static_cast<int>(value));
}

void MorelPrinter::setPrintDensity(int density)
{
    printDensity_ = clampInt(density, 0, 15);
}

// Every stream in outputStreams_ receives the same text, in list order.
void MorelPrinter::printStr(const char* text)
{
    for (FILE* stream : outputStreams_)
        fputs(text, stream);
}

void MorelPrinter::printByte(unsigned char byte)
{
    for (FILE* stream : outputStreams_)
        fputc(byte, stream);
}

void MorelPrinter::printBytes(const unsigned char* bytes, size_t length)
{
    for (FILE* stream : outputStreams_)
        fwrite(bytes, 1, length, stream);
}

// A fresh va_list is started for each stream because vfprintf consumes it; the returned count is
// the last stream's, or 0 when there are no streams.
int MorelPrinter::printFormat(const char* format, ...)
{
    int count = 0;
    for (FILE* stream : outputStreams_) {
        va_list args;
        va_start(args, format);
        count = vfprintf(stream, format, args);
        va_end(args);
    }
    return count;
}

size_t MorelPrinter::resultBufferSize(size_t bytesPerLine, size_t height, size_t width)
{
    const size_t pageBytes = 2 * bytesPerLine * height;
    const size_t processedBytes = effectiveRowBytes(width) * height;
    const size_t size = pageBytes > processedBytes ? pageBytes : processedBytes;
    return size ? size : 1;
}

bool MorelPrinter::printImage(unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width)
{
    morelLogCommon(MOREL_LOG_DEBUG,
                   "printImage: Start processing image, input width: %zu, height: %zu, bytes per line: %zu",
                   width, height, bytesPerLine);
    // Both counts stay 0 unless the matching bit of removeBlankEdges_ is set, and they are taken
    // from the gray input before any processing.
    size_t top = 0;
    size_t bottom = 0;
    if (removeBlankEdges_ != 0) {
        if (removeBlankEdges_ & MOREL_BLANK_EDGE_BOTTOM) {
            bottom = morelImageCountBlankLinesFromBack(pixels, bytesPerLine, height, skipRightPixels_, width);
            morelLogCommon(
                MOREL_LOG_DEBUG,
                "printImage: Removal of bottom blank edges detected, number of bottom blank lines: %zu",
                bottom);
        }
        if (removeBlankEdges_ & MOREL_BLANK_EDGE_TOP) {
            top = morelImageCountBlankLinesFromFront(pixels, bytesPerLine, height, skipRightPixels_, width);
            morelLogCommon(MOREL_LOG_DEBUG,
                           "printImage: Removal of top blank edges detected, number of top blank lines: %zu",
                           top);
        }
    }

    // Switches the pattern so this dump gets the origin_ prefix; imagePath_ keeps whichever
    // pattern was set last after this call.
    morelStrCpy(imagePath_, kOriginImagePath, sizeof imagePath_);
    morelLogCommon(MOREL_LOG_DEBUG,
                   "printImage: Saving original image, file path will be generated based on time");
    // Dumps the caller's gray page before processing, using bytesPerLine as its stride.
    saveImage(pixels, bytesPerLine, height, width, 8);

    bool printed = false;
    // Sized from the rows the pipeline writes: a page narrower than 4 dots has rows of
    // 4 bytes after processing, more than its own bytes per line.
    unsigned char* result = new (std::nothrow) unsigned char[resultBufferSize(bytesPerLine, height, width)];
    if (!result) {
        morelLogCommon(
            MOREL_LOG_ERROR,
            "printImage: Memory allocation for processing result failed, unable to continue processing");
    } else {
        morelLogCommon(MOREL_LOG_DEBUG,
                       "printImage: Memory for processing result allocated successfully, size: %zu bytes",
                       bytesPerLine * height);
        // The return value is not used; success is judged by whether PageProcess left pimage set,
        // since PageProcess clears pimage first. The halftone type passed is halftoneType_.
        PageProcess(halftoneType_, pixels, static_cast<int>(bytesPerLine), static_cast<int>(width),
                    static_cast<int>(height), result);

        size_t adjustedHeight = height;
        const unsigned char* adjustedStart = result;
        if (bottom > top) {
            adjustedHeight = bottom - top;
            adjustedStart = result + top * bytesPerLine;
            morelLogCommon(MOREL_LOG_DEBUG,
                           "printImage: Adjusted image height to %zu, pointer offset by %zu bytes",
                           adjustedHeight, top * bytesPerLine);
        }
        morelLogCommon(
            MOREL_LOG_DEBUG,
            "printImage: Processed image information - pointer address: %lu, width: %zu, height: %zu, "
            "bytes per line: %zu, number of top blank lines: %zu, number of bottom blank lines: %zu, "
            "adjusted height: %zu",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(adjustedStart)), width, height,
            bytesPerLine, top, bottom, adjustedHeight);

        morelStrCpy(imagePath_, kDitheredImagePath, sizeof imagePath_);
        morelLogCommon(MOREL_LOG_DEBUG,
                       "printImage: Saving processed image, file path will be generated based on time");
        // Uses pimage's own effective width as stride rather than the caller's bytesPerLine,
        // because processing may have enlarged the image.
        if (pimage)
            saveImage(pimage->GetBits(), pimage->GetEffWidth(), pimage->GetHeight(), pimage->GetWidth(), 8);

        morelLogCommon(MOREL_LOG_DEBUG, "printImage: Starting to print the processed image");
        if (pimage) {
            // Reset before printing, so the result reflects only this doPrintImage call.
            printFailed_ = false;
            doPrintImage(pimage->GetBits(), pimage->GetEffWidth(), pimage->GetHeight(), pimage->GetWidth());
            printed = !printFailed_;
        } else {
            morelLogCommon(MOREL_LOG_ERROR, "printImage: pimage is NULL, unable to print the image");
        }
    }

    // The address is kept only for the log line; delete[] on the null pointer left by a failed
    // allocation does nothing.
    const void* released = result;
    delete[] result;
    morelLogCommon(MOREL_LOG_DEBUG, "printImage: Freed the memory for processing result, address: %p",
                   released);
    morelLogCommon(MOREL_LOG_DEBUG, "printImage: Image processing completed");
    // pimage points at cximage or wqResult_. Clearing it keeps a later call from reading the
    // pixels of a finished page.
    pimage = nullptr;
    return printed;
}

int MorelPrinter::PageProcess(DitherType type, unsigned char* pixels, int bytesPerLine, int width, int height,
                              unsigned char* result)
{
    // Cleared first so that every early return below leaves pimage null, which printImage treats
    // as failure.
    pimage = nullptr;
    // The WQ path is chosen from halftoneType_, while the CxImage path dithers with the type
    // argument.
    useWQDithering_ = halftoneType_ == DITHER_TATTOO || halftoneType_ == DITHER_TATTOO_X8;
    morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: WQ dithering is %s",
                   useWQDithering_ ? "enabled" : "disabled");

    // Loads the page into cximage with the caller's stride and no flip, replacing the previous
    // page.
    if (!cximage.CreateFromArray(pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 8,
                                 static_cast<uint32_t>(bytesPerLine), false)) {
        morelLogCommon(MOREL_LOG_CRIT, "cximage.CreateFromArray with grey failed!");
        return 0;
    }
    morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: Successfully created CxImage from array with stride %d",
                   bytesPerLine);

    if (brightness_ != 0 || contrast_ != 0) {
        // Example: brightness_ 10 and contrast_ -20 pass 50 and -40.
        cximage.Light(brightness_ * 5, contrast_ * 2);
        morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: Adjusted brightness to %d and contrast to %d",
                       brightness_ * 5, contrast_ * 2);
    }
    // Rotation runs before mirroring, so with both set the mirror applies to the rotated page.
    if (rotate180Print_) {
        cximage.Rotate180();
        morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: Rotated the image 180 degrees");
    }
    if (mirrorPrint_) {
        cximage.Mirror();
        morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: Mirrored the image");
    }

    CxImage* processed = nullptr;
    if (useWQDithering_) {
        // The WQ filter needs the adjusted gray rows, so they are copied back into result with the
        // caller's stride before result is wrapped as the source image.
        copyPixels(cximage, result, width, height, bytesPerLine);
        morelLogCommon(
            MOREL_LOG_DEBUG,
            "PageProcess: Copied pixels to the output buffer for WQ dithering, with stride %d, EffWidth %d",
            bytesPerLine, static_cast<int>(cximage.GetEffWidth()));
        bool dithered = false;
        // An allocation failure during WQ construction or dithering is handled like any other
        // failure: it returns 0 and pimage stays null.
        try {
            WQImage source(width, height, WQ_IMG_GRAY, result);
            if (source.data) {
                WQImage out = halftoneType_ == DITHER_TATTOO_X8 ? wqTattooDitheringX8(source) : wqTattooDithering(source);
                if (out.data) {
                    morelLogCommon(MOREL_LOG_DEBUG,
                                   "PageProcess: Applied WQ dithering with stride %d, width %d",
                                   ((out.width + 3) / 4) * 4, width);
                    // The dithered pixels are read with a stride equal to width and copied into
                    // wqResult_, so they outlive the local out.
                    dithered = wqResult_.CreateFromArray(out.data, static_cast<uint32_t>(width),
                                                         static_cast<uint32_t>(height), 8,
                                                         static_cast<uint32_t>(width), false);
                }
            }
        } catch (const std::bad_alloc&) {
            dithered = false;
        }
        if (!dithered) {
            morelLogCommon(MOREL_LOG_ERROR,
                           "PageProcess: Failed to create a new CxImage from WQ dithered data");
            return 0;
        }
        morelLogCommon(MOREL_LOG_DEBUG,
                       "PageProcess: Successfully created a new CxImage from WQ dithered data");
        processed = &wqResult_;
    } else {
        // A failed step leaves a gray or 1-bit image that the bitmap writer would misread.
        if (!cximage.Dither(type) || !cximage.IncreaseBpp(8)) {
            // GetLastError reports the message of whichever of the two steps failed.
            morelLogCommon(MOREL_LOG_ERROR, "PageProcess: Dithering failed: %s", cximage.GetLastError());
            return 0;
        }
        processed = &cximage;
        morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: Applied default dithering and increased bit depth");
    }

    morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: negativePrint_ %d", negativePrint_ ? 1 : 0);
    if (negativePrint_) {
        morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: Inverting the image for negative print");
        // WQ output is inverted through Negative, while the dithered image holds indexes 0 and 1,
        // which are swapped directly (0 becomes 1, 1 becomes 0). Any other value is left
        // unchanged.
        if (useWQDithering_) {
            processed->Negative();
        } else {
            const uint32_t w = processed->GetWidth();
            for (uint32_t y = 0; y < processed->GetHeight(); ++y) {
                uint8_t* row = processed->GetBits(y);
                for (uint32_t x = 0; row && x < w; ++x) {
                    if (row[x] <= 1)
                        row[x] = static_cast<uint8_t>(1 - row[x]);
                }
            }
        }
    }
    // Runs after inversion and before the copy, so any expansion it makes changes the width,
    // height and stride read below.
    if (antiWrinkle_ != 0)
        EnableAntiWrink(*processed);

    const int effWidth = static_cast<int>(processed->GetEffWidth());
    const int processedHeight = static_cast<int>(processed->GetHeight());
    // Fills result row by row at the processed image's effective width; the same product is
    // returned as the byte count.
    copyProcessedPixels(processed, result, static_cast<int>(processed->GetWidth()), processedHeight, effWidth);
    pimage = processed;
    morelLogCommon(MOREL_LOG_DEBUG, "PageProcess: Filled the output buffer with processed pixels, length: %d",
                   processedHeight * effWidth);
    return processedHeight * effWidth;
}

// Rows of an 8-bit image can be read directly: the pixel index is the byte itself.
static bool readableRows(CxImage& image, int width, int height)
{
    // Also needs the requested area to fit inside the image; otherwise callers fall back to
    // GetPixelIndex for each pixel.
    return image.IsValid() && image.GetNumColors() == 256 && width >= 0 && height >= 0 &&
           static_cast<uint32_t>(width) <= image.GetWidth() && static_cast<uint32_t>(height) <= image.GetHeight();
}

// Copies the gray pixels of image into buffer at the given stride, one memcpy per row when rows
// are readable.
void MorelPrinter::copyPixels(CxImage& image, unsigned char* buffer, int width, int height, int stride)
{
    const bool rows = readableRows(image, width, height);
    for (int y = 0; y < height; ++y) {
        unsigned char* out = buffer + static_cast<size_t>(y) * stride;
        if (rows) {
            memcpy(out, image.GetBits(static_cast<uint32_t>(y)), static_cast<size_t>(width));
            continue;
        }
        for (int x = 0; x < width; ++x)
            out[x] = image.GetPixelIndex(x, y);
    }
}

// Writes the processed pixels into buffer through a byte map, at the given stride.
void MorelPrinter::copyProcessedPixels(CxImage* image, unsigned char* buffer, int width, int height, int stride)
{
    // The map sends index 1 to 255 and keeps every other value, then complements when
    // negativePrint_ is set. Without negative, 0 stays 0 and 1 becomes 255; with it, 0 becomes 255
    // and 1 becomes 0.
    uint8_t map[256];
    for (int i = 0; i < 256; ++i) {
        const uint8_t value = i == 1 ? 255 : static_cast<uint8_t>(i);
        map[i] = negativePrint_ ? static_cast<uint8_t>(~value) : value;
    }
    const bool rows = readableRows(*image, width, height);
    for (int y = 0; y < height; ++y) {
        unsigned char* out = buffer + static_cast<size_t>(y) * stride;
        const uint8_t* in = rows ? image->GetBits(static_cast<uint32_t>(y)) : nullptr;
        int x = 0;
#if defined(__SSE2__)
        // The map as lane operations: 1 becomes 255 (v | (v == 1)), then the complement.
        if (in) {
            const __m128i one = _mm_set1_epi8(1);
            const __m128i flip = negativePrint_ ? _mm_set1_epi8(static_cast<char>(0xFF)) : _mm_setzero_si128();
            // Handles sixteen pixels per step; the scalar loop below finishes the remaining
            // columns, or all of them when rows are not readable.
            for (; x + 16 <= width; x += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                                 _mm_xor_si128(_mm_or_si128(v, _mm_cmpeq_epi8(v, one)), flip));
            }
        }
#endif
        for (; x < width; ++x)
            out[x] = map[in ? in[x] : image->GetPixelIndex(x, y)];
    }
}

void MorelPrinter::saveImage(const unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width,
                             uint16_t bitsPerPixel)
{
    // The name comes from local time and page_index; page_index rises on every call, even when the
    // file is never written.
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char name[sizeof imagePath_ + 64];
    // imagePath_ is used as the format string, so its conversions must match these seven integer
    // arguments: six int and one long.
    snprintf(name, sizeof name, imagePath_, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
             page_index);
    page_index += 1;

    // The folder is shared with other jobs and users: never write through a link, into a
    // FIFO or into a file that is already there.
    char used[sizeof name + 16];
    // Later unlink and log calls use the name returned in used rather than name.
    const int fd = morelCreateFileExclusive(name, used, sizeof used);
    if (fd < 0) {
        fprintf(stderr, "MorelPrinter::saveImage: unable to open the file %s\n", name);
        return;
    }
    const bool mono = bitsPerPixel == 1;
    // Mono packs 8 pixels per byte, gray uses one byte per pixel, and both pad rows to 4 bytes.
    // Width 10 gives a 2-byte mono row padded to 4, or 12 bytes in gray.
    const size_t rowBytes = mono ? (width + 7) / 8 : width;
    const size_t rowSize = (rowBytes + 3) / 4 * 4;
    const unsigned long imageSize = static_cast<unsigned long>(rowSize * height);
    // 14-byte file header plus 40-byte information header is 54; adding 2 palette entries (8
    // bytes) gives 62, and 256 entries (1024 bytes) gives 1078.
    const unsigned long dataOffset = mono ? 62 : 1078;

    // The whole file is built in memory and written at once: one system call per dump.
    const size_t fileSize = dataOffset + static_cast<size_t>(imageSize);
    // The buffer only grows; it is kept between calls and reused for smaller dumps.
    if (dumpBufferSize_ < fileSize) {
        dumpBuffer_.reset(new (std::nothrow) unsigned char[fileSize]);
        dumpBufferSize_ = dumpBuffer_ ? fileSize : 0;
    }
    // The file just created is removed, so no empty dump stays behind.
    if (!dumpBuffer_) {
        close(fd);
        unlink(used);
        morelLogCommon(MOREL_LOG_ERROR, "MorelPrinter::saveImage: no memory for the file %s, it is not written", used);
        return;
    }
    unsigned char* header = dumpBuffer_.get();
    // Zeroing leaves compression, resolution and the reserved fields at 0.
    memset(header, 0, 54);
    header[0] = 'B';
    header[1] = 'M';
    putLe32(header + 2, dataOffset + imageSize);
    putLe32(header + 10, dataOffset);
    putLe32(header + 14, 40);
    putLe32(header + 18, static_cast<unsigned long>(width));
    // A positive height marks bottom-up rows, which is why the loop below writes the last source
    // row first.
    putLe32(header + 22, static_cast<unsigned long>(height));
    putLe16(header + 26, 1);
    putLe16(header + 28, mono ? 1 : 8);
    putLe32(header + 34, imageSize);
    putLe32(header + 46, mono ? 0 : 256);
    putLe32(header + 50, mono ? 0 : 256);

    unsigned char* palette = header + 54;
    // Entry 0 is black and entry 1 is white.
    if (mono) {
        const unsigned char entries[8] = {0, 0, 0, 0, 255, 255, 255, 0};
        memcpy(palette, entries, sizeof entries);
    } else {
        for (int i = 0; i < 256; ++i) {
            palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<unsigned char>(i);
            palette[4 * i + 3] = 0;
        }
    }

    unsigned char* row = header + dataOffset;
    for (size_t r = height; r > 0; --r, row += rowSize) {
        const unsigned char* source = pixels + (r - 1) * bytesPerLine;
        if (mono) {
            memset(row, 0, rowSize);
            for (size_t x = 0; x < width; ++x) {
                // A source value of 0 sets the bit, selecting palette entry 1 (white); the most
                // significant bit is the leftmost pixel.
                if (source[x] == 0)
                    row[x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
            }
            // Padding bits after the last pixel are set as well. For width 10, 0xFF >> 2 = 0x3F
            // sets the six bits after pixels 8 and 9.
            if (width % 8 != 0)
                row[width / 8] |= static_cast<unsigned char>(0xFFu >> (width % 8));
        } else {
            memcpy(row, source, width);
            // Padding bytes are zeroed, so the file never carries leftover buffer contents.
            memset(row + width, 0, rowSize - width);
        }
    }

    // A full disk must not leave a cut dump behind without a word; the page prints anyway.
    const unsigned char* at = dumpBuffer_.get();
    size_t left = fileSize;
    int error = 0;
    // Continues after partial writes and retries on EINTR; a write that returns 0 is treated as no
    // space left.
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    // A close interrupted by a signal is not counted as a failure, and a close error is recorded
    // only if writing succeeded.
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0) {
        // A dump with any write or close error is removed rather than left truncated.
        unlink(used);
        morelLogCommon(MOREL_LOG_ERROR, "MorelPrinter::saveImage: unable to write the file %s (%s), it is removed", used,
                       strerror(error));
    }
}

// Accepts, for example, "dithered_1-2-3_4_5_6_7.bmp" and "dithered_1-2-3_4_5_6_7-2.bmp". It
// rejects a missing field, letters in a field or text after ".bmp".
bool MorelPrinter::isDumpName(const char* name)
{
    const char* p = nullptr;
    // If no prefix matches, p stays null and the first separator check rejects the name.
    for (const char* prefix : kDumpPrefixes) {
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            p = name + strlen(prefix);
    }
    // Year-month-day_hour_minute_second_counter, then an optional "-n" for a taken name.
    for (const char separator : {'-', '-', '_', '_', '_', '_'}) {
        p = p ? skipDigits(p) : nullptr;
        if (!p || *p != separator)
            return false;
        ++p;
    }
    // The counter digits are required; after a '-', at least one more digit is required.
    p = skipDigits(p);
    if (p && *p == '-')
        p = skipDigits(p + 1);
    return p && strcmp(p, ".bmp") == 0;
}

int MorelPrinter::pruneDumps(const char* folder, unsigned long long capBytes)
{
    // O_DIRECTORY makes open fail unless folder is a directory; a folder that cannot be opened
    // counts as no removals.
    const int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    // After fdopendir the stream owns dirFd, and closedir below closes it; dirFd is closed
    // directly only on failure.
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return 0;
    }
    std::vector<DumpFile> dumps;
    const uid_t user = geteuid();
    while (const dirent* entry = readdir(dir)) {
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW the link itself is inspected, so a symbolic link is never a
        // regular file and is skipped.
        if (!isDumpName(entry->d_name) || fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only regular files owned by the effective user are candidates.
        if (S_ISREG(st.st_mode) && st.st_uid == user)
            dumps.push_back({entry->d_name, st.st_mtim, static_cast<unsigned long long>(st.st_size)});
    }
    // Sorts newest first; equal times are ordered by name, descending, so the order never depends
    // on directory listing order.
    std::sort(dumps.begin(), dumps.end(), [](const DumpFile& a, const DumpFile& b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec > b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec)
            return a.modified.tv_nsec > b.modified.tv_nsec;
        return a.name > b.name;
    });
    // The newest are kept as long as they fit; everything older goes.
    unsigned long long kept = 0;
    unsigned long long freed = 0;
    int removed = 0;
    // kept also grows for removed files, so once the running total passes capBytes every older
    // dump is removed. With cap 10 and sizes 4, 5, 3, 1 (newest first), the totals 4 and 9 are
    // kept, and 12 and 13 are removed.
    for (const DumpFile& dump : dumps) {
        kept += dump.size;
        if (kept <= capBytes)
            continue;
        // A file that cannot be removed is logged, skipped and left out of the count.
        if (unlinkat(dirFd, dump.name.c_str(), 0) == 0) {
            ++removed;
            freed += dump.size;
        } else {
            morelLogCommon(MOREL_LOG_DEBUG, "Unable to remove the old page dump %s/%s: %s", folder, dump.name.c_str(),
                           strerror(errno));
        }
    }
    closedir(dir);
    if (removed > 0)
        morelLogCommon(MOREL_LOG_DEBUG, "Removed %d old page dumps (%llu bytes) from %s", removed, freed, folder);
    return removed;
}

long MorelPrinter::EnableAntiWrink(CxImage& image)
{
    // The page header is required for its page size name.
    if (!image.IsValid() || !pageHdr_) {
        morelLogCommon(MOREL_LOG_DEBUG, "EnableAntiWrink: Image or pageHdr_ is not valid, returning.");
        return 0;
    }
    const unsigned dpi = static_cast<unsigned>(dpi_);
    // Rounds dpi times the length over 2540: at dpi 300, 20000 gives 300 * 20000 / 254 = 23622,
    // then (23622 + 5) / 10 = 2362 dots.
    auto dots = [dpi](unsigned hundredths) { return (dpi * hundredths / 254 + 5) / 10; };
    // lineH is dots(100), and lineV scales with antiWrinkle_. At dpi 300, lineH = (118 + 5) / 10 =
    // 12, and antiWrinkle_ 2 gives lineV = (236 + 5) / 10 = 24.
    const int lineH = static_cast<int>((dpi * 100 / 254 + 5) / 10);
    const int lineV = static_cast<int>((static_cast<unsigned>(antiWrinkle_) * 100 * dpi / 254 + 5) / 10);
    morelLogCommon(MOREL_LOG_DEBUG,
                   "EnableAntiWrink: AntiWrinkle level: %d, line_v: %d points, line_h: %d points.",
                   antiWrinkle_, lineV, lineH);

    struct Canvas {
        const char* name;
        unsigned width;
        unsigned height;
    };
    // Sizes are in the same unit that dots takes.
    static const Canvas canvases[] = {
        {"A4", 20000, 27500}, {"Letter", 21000, 25700}, {"Tattoo_A5", 20000, 11800}, {"Tattoo_A6", 10000, 11800}};
    // A page name not in the table leaves the canvas at 0 by 0. Then nothing is expanded, and
    // every band below has zero rows or zero columns, so nothing is drawn.
    int canvasWidth = 0;
    int canvasHeight = 0;
    for (const Canvas& canvas : canvases) {
        if (strcmp(pageHdr_->cupsPageSizeName, canvas.name) == 0) {
            canvasWidth = static_cast<int>(dots(canvas.width)) + 2 * lineV;
            canvasHeight = static_cast<int>(dots(canvas.height)) + 2 * lineH;
            morelLogCommon(MOREL_LOG_DEBUG,
                           "EnableAntiWrink: Page size is %s, CanvasWidth: %d, CanvasHeight: %d", canvas.name,
                           canvasWidth, canvasHeight);
            break;
        }
    }

    const int imageWidth = static_cast<int>(image.GetWidth());
    const int imageHeight = static_cast<int>(image.GetHeight());
    int ex = 0;
    int ey = 0;
    if (imageWidth < canvasWidth) {
        // The missing width is split between both sides: canvas 2362 and image 2000 give 181 per
        // side.
        ex = (canvasWidth - imageWidth) / 2;
        morelLogCommon(MOREL_LOG_DEBUG,
                       "EnableAntiWrink: Image width is less than canvas width, exPoints: %d", ex);
    }
    if (imageHeight < canvasHeight) {
        ey = (canvasHeight - imageHeight) / 2;
        morelLogCommon(MOREL_LOG_DEBUG,
                       "EnableAntiWrink: Image height is less than canvas height, eyPoints: %d", ey);
    }
    if (ex != 0 || ey != 0) {
        const tagRGBQUAD white = {255, 255, 255, 0};
        // New area is filled with white; if expansion fails, no frame is drawn.
        if (!image.Expand(ex, ey, ex, ey, white)) {
            morelLogCommon(MOREL_LOG_DEBUG, "EnableAntiWrink: Failed to expand image, returning.");
            return 0;
        }
        morelLogCommon(MOREL_LOG_DEBUG, "EnableAntiWrink: Image expanded successfully.");
    }

    int ox = 0;
    int oy = 0;
    // When the image exceeds the canvas, the frame is centred on it; after expansion, at least one
    // of ox and ey is zero on each axis.
    if (static_cast<int>(image.GetWidth()) > canvasWidth) {
        ox = (static_cast<int>(image.GetWidth()) - canvasWidth) / 2;
        morelLogCommon(MOREL_LOG_DEBUG,
                       "EnableAntiWrink: Image width is greater than canvas width, offset.x: %d", ox);
    }
    if (static_cast<int>(image.GetHeight()) > canvasHeight) {
        oy = (static_cast<int>(image.GetHeight()) - canvasHeight) / 2;
        morelLogCommon(MOREL_LOG_DEBUG,
                       "EnableAntiWrink: Image height is greater than canvas height, offset.y: %d", oy);
    }

    // Sets index 255 in a rectangle of columns by rows starting at (x0, y0); the log reports the
    // start and the last pixel touched.
    auto band = [&image](int x0, int columns, int y0, int rows, const char* what) {
        int x = x0;
        int y = y0;
        for (int i = 0; i < columns; ++i) {
            x = x0 + i;
            for (int j = 0; j < rows; ++j) {
                y = y0 + j;
                image.SetPixelIndex(x, y, 255);
            }
        }
        morelLogCommon(MOREL_LOG_DEBUG, "EnableAntiWrink: Drawing %s line. point(%d, %d, %d, %d)", what, x0,
                       y0, x, y);
    };
    // Left and right bands are lineV wide and span the canvas height; top and bottom bands are
    // lineH tall and span its width, so the corners are painted twice.
    band(ox, lineV, oy, canvasHeight, "left");
    band(ox, canvasWidth, oy, lineH, "top");
    band(ox + canvasWidth - lineV, lineV, oy, canvasHeight, "right");
    band(ox, canvasWidth, oy + canvasHeight - lineH, lineH, "bottom");
    // Returns 0 whether or not the frame was drawn.
    return 0;
}

// Packs each row of the buffer to 1 bit per pixel in place and returns the number of packed bytes.
int MorelPrinter::GrayToMono(int bytesPerLine, int height, unsigned char* buffer)
{
    const unsigned long skip = skipRightPixels_;
    // skipRightPixels_ trims a row only when it is between 1 and bytesPerLine - 1. With
    // bytesPerLine 20, skip 4 gives 16 pixels, while skip 20 or more is ignored.
    const int n = (skip != 0 && skip < static_cast<unsigned long>(bytesPerLine))
                      ? bytesPerLine - static_cast<int>(skip)
                      : bytesPerLine;
    morelLogCommon(MOREL_LOG_DEBUG, "GrayToMono, bpl(%d), h(%d), skipPixels(%d), wb(%d)", bytesPerLine,
                   height, static_cast<int>(skip), n);
    int out = 0;
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = buffer + static_cast<size_t>(y) * bytesPerLine;
        unsigned char byte = 0;
        for (int x = 0; x < n; ++x) {
            // Packing never outruns the reading position, so the buffer is reused in place.
            if (row[x] != 0)
                byte |= static_cast<unsigned char>(0x80u >> (x % 8));
            // A full byte is emitted every 8 pixels; a nonzero gray value sets its bit, with the
            // leftmost pixel in the most significant bit.
            if (x % 8 == 7) {
                buffer[out++] = byte;
                byte = 0;
            }
        }
        // A trailing partial byte is emitted, so each row takes ceil(n / 8) bytes with no padding,
        // packed back to back. For n = 16 and height 3 the result is 6.
        if (n % 8 != 0)
            buffer[out++] = byte;
    }
    return out;
}
