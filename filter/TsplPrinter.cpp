/*
 * Writes a label printer's text commands. The free functions each send one setup command (SIZE,
 * GAP or BLINE, REFERENCE, DIRECTION, SPEED and DENSITY, SET RIBBON, OFFSET, SET TEAR/PEEL/CUTTER)
 * through sPrinter and do nothing when it is null; jobSetup sends them in that order from a
 * Settings record. TsplPrinter::doPrintImage takes each processed page of one-byte dots, shifts it
 * by offsetX and offsetY when either is non-zero, and packs it to one bit a dot. writeBitmap then
 * sends it as a BITMAP command, either raw or as zlib-compressed base64, and a PRINT command
 * follows only a bitmap that was sent.
 */
#include "TsplPrinter.h"
#include "morel_bits.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "morel_common.h"

// Supplies both compression buffers of writeBitmap, which releases them with free, so any
// allocator set here must return memory that free accepts.
MorelBufferAllocator morelCompressBufferAllocator = &malloc;

namespace {

// Matches substrings, not whole values, and a null text never matches, so the callers' tests below
// depend on the order they are written in.
bool holds(const char* text, const char* word)
{
    return text && strstr(text, word) != nullptr;
}

} // namespace

void setSize(float width, float height)
{
    if (sPrinter)
        sPrinter->printFormat("SIZE %.1f mm, %.1f mm\r\n", static_cast<double>(width), static_cast<double>(height));
}

void setGap(float gap, float offset, const char* paperType)
{
    if (!sPrinter)
        return;
    // "Normal" is tested first, so a paper type holding it sends no gap command even with a gap
    // height. For any other type, a gap not above 1e-6 (zero, negative or NaN) forces GAP 0, 0.
    if (holds(paperType, "Normal")) {
        morelLogCommon(MOREL_LOG_DEBUG, "Skip the GAP cmd by Normal paper type");
    } else if (holds(paperType, "Continue") || !(gap > 0.000001f)) {
        sPrinter->printFormat("GAP 0, 0\r\n");
    } else if (holds(paperType, "LabelGaps")) {
        sPrinter->printFormat("%s %.1f mm, %.1f mm\r\n", "GAP", static_cast<double>(gap), static_cast<double>(offset));
    } else if (holds(paperType, "LabelMark")) {
        sPrinter->printFormat("%s %.1f mm, %.1f mm\r\n", "BLINE", static_cast<double>(gap),
                              static_cast<double>(offset));
    } else {
        // A null paper type with a positive gap also ends here, and nothing is sent.
        morelLogCommon(MOREL_LOG_DEBUG, "Unknown paper type: %s!", paperType ? paperType : "");
    }
}

void setReference()
{
    if (sPrinter)
        sPrinter->printFormat("REFERENCE 0,0\r\n");
}

void setDirection(const char* origin, int /*mirror*/)
{
    // Only the origin decides the direction; the mirror flag is not read.
    if (sPrinter)
        sPrinter->printFormat("DIRECTION %d,0\r\n", holds(origin, "Rotation180") ? 1 : 0);
}

void setSpeedAndDensity(const char* speed, int darkness)
{
    if (!sPrinter)
        return;
    // The speed text is sent unchanged, but only when its leading number parses to a positive
    // value and the text does not contain "Normal". For example, "4.5" gives SPEED 4.5, while
    // "Normal", "" or a null speed send nothing.
    const char* text = speed ? speed : "";
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text)
        value = 0.0;
    if (!holds(text, "Normal") && value > 0.000000000000001)
        sPrinter->printFormat("SPEED %s\r\n", text);
    // Darkness outside 0..30 inclusive sends no DENSITY line.
    if (darkness >= 0 && darkness <= 30)
        sPrinter->printFormat("DENSITY %d\r\n", darkness);
}

void setRibbon(const char* mediaMethod)
{
    if (!sPrinter)
        return;
    // "Direct" wins when both words appear; a method holding neither sends no ribbon command.
    if (holds(mediaMethod, "Direct"))
        sPrinter->printFormat("SET RIBBON OFF\r\n");
    else if (holds(mediaMethod, "Transfer"))
        sPrinter->printFormat("SET RIBBON ON\r\n");
}

void setOffset(float offset)
{
    if (sPrinter)
        sPrinter->printFormat("OFFSET %.1f mm\r\n", static_cast<double>(offset));
}

void setPostAction(const char* postAction)
{
    if (!sPrinter)
        return;
    const char* tear = "OFF";
    const char* peel = "OFF";
    const char* cutter = "OFF";
    // At most one switch is turned on, tested in this order. "Normal" or "None" turns all three
    // off, and an unrecognised or null action returns before any of the three lines is sent.
    if (holds(postAction, "Normal") || holds(postAction, "None")) {
    } else if (holds(postAction, "TearOff")) {
        tear = "ON";
    } else if (holds(postAction, "PeelOff")) {
        peel = "ON";
    } else if (holds(postAction, "Cut")) {
        cutter = "ON";
    } else {
        return;
    }
    sPrinter->printFormat("SET TEAR %s\r\n", tear);
    sPrinter->printFormat("SET PEEL %s\r\n", peel);
    sPrinter->printFormat("SET CUTTER %s\r\n", cutter);
}

void setCls()
{
    if (sPrinter)
        sPrinter->printFormat("CLS\r\n");
}

void setPrint(int sets, int copies)
{
    if (sPrinter)
        sPrinter->printFormat("PRINT %d,%d\r\n", sets, copies);
}

void setBitmapCmdHead(int x, int y, int widthBytes, int height, int mode)
{
    // The command ends with a comma and no line end, because the bitmap bytes must follow directly
    // and the caller ends the line.
    if (sPrinter)
        sPrinter->printFormat("BITMAP %d,%d,%d,%d,%d,", x, y, widthBytes, height, mode);
}

void endPage(Settings /*settings*/)
{
    // Closes the bitmap data line and then prints one copy; the settings are not read.
    if (sPrinter)
        sPrinter->printStr("\r\n");
    setPrint(1, 1);
}

// The gap offset and the OFFSET value are always 0, and the gap height is narrowed to float.
void jobSetup(const Settings& settings)
{
    setSize(settings.pageWidth, settings.pageHeight);
    setGap(static_cast<float>(settings.GapsHeight), 0, settings.PaperType);
    setReference();
    setDirection(settings.Origin, settings.MirrorImage);
    setSpeedAndDensity(settings.PrintSpeed, settings.Darkness);
    setRibbon(settings.MediaMethod);
    setOffset(0);
    setPostAction(settings.PostAction);
}

static const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// output must hold 4 * ceil(length / 3) + 1 chars, and the returned count leaves out the NUL. For
// example, 5 input bytes give 4 chars for the full group plus 3 chars and one '=' for the tail, 8
// in all.
unsigned base64_encode(const unsigned char* input, unsigned length, char* output)
{
    unsigned out = 0;
    unsigned i = 0;
    for (; i + 2 < length; i += 3) {
        const unsigned v = (unsigned(input[i]) << 16) | (unsigned(input[i + 1]) << 8) | input[i + 2];
        output[out++] = kBase64Alphabet[(v >> 18) & 0x3F];
        output[out++] = kBase64Alphabet[(v >> 12) & 0x3F];
        output[out++] = kBase64Alphabet[(v >> 6) & 0x3F];
        output[out++] = kBase64Alphabet[v & 0x3F];
    }
    if (i < length) {
        const bool two = i + 1 < length;
        const unsigned v = (unsigned(input[i]) << 16) | (two ? unsigned(input[i + 1]) << 8 : 0u);
        output[out++] = kBase64Alphabet[(v >> 18) & 0x3F];
        output[out++] = kBase64Alphabet[(v >> 12) & 0x3F];
        output[out++] = two ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        output[out++] = '=';
    }
    output[out] = '\0';
    return out;
}

// Returns the bytes written. The result is 0 when length is not a multiple of 4, when the input is
// empty, or when a char outside the alphabet comes before the first '='. Decoding stops at the
// first '='.
unsigned base64_decode(const char* input, unsigned length, unsigned char* output)
{
    if (length % 4 != 0)
        return 0;
    unsigned out = 0;
    unsigned bits = 0;
    int pending = 0;
    for (unsigned i = 0; i < length && input[i] != '='; ++i) {
        const char* at = input[i] ? strchr(kBase64Alphabet, input[i]) : nullptr;
        if (!at)
            return 0;
        bits = (bits << 6) | unsigned(at - kBase64Alphabet);
        pending += 6;
        // Each 4 chars give 3 bytes. With one '=', the 3 remaining chars carry 18 bits, which
        // yield 2 bytes and leave 2 bits unused.
        if (pending >= 8) {
            pending -= 8;
            output[out++] = static_cast<unsigned char>((bits >> pending) & 0xFF);
        }
    }
    return out;
}

// Returns a new zero-filled copy of the page moved offX dots right and offY rows down, with
// negative values moving it left and up. Bytes the move uncovers stay 0. The caller frees the copy
// with delete[], and the result is null when allocation fails.
unsigned char* TsplPrinter::createOffsetImage(const unsigned char* pixels, size_t bytesPerLine, size_t height,
                                              size_t width, int offX, int offY)
{
    unsigned char* shifted = new (std::nothrow) unsigned char[bytesPerLine * height]();
    if (!shifted)
        return nullptr;
    const long long ox = offX;
    const long long oy = offY;
    const long long srcRow0 = oy < 0 ? -oy : 0;
    const long long dstRow0 = oy > 0 ? oy : 0;
    const long long srcCol0 = ox < 0 ? -ox : 0;
    const long long dstCol0 = ox > 0 ? ox : 0;
    // A row never reaches past its own bytes, whatever width the caller gives.
    const long long usableWidth = static_cast<long long>(width < bytesPerLine ? width : bytesPerLine);
    // For example, height 100 and offY -3 copy source rows 3..99 to rows 0..96. When an offset is
    // as large as the height or the usable width, nothing is copied and the buffer stays all zero.
    const long long rows = static_cast<long long>(height) - (oy < 0 ? -oy : oy);
    const long long cols = usableWidth - (ox < 0 ? -ox : ox);
    if (rows <= 0 || cols <= 0)
        return shifted;
    const long long stride = static_cast<long long>(bytesPerLine);
    for (long long i = 0; i < rows; ++i) {
        memcpy(shifted + (dstRow0 + i) * stride + dstCol0, pixels + (srcRow0 + i) * stride + srcCol0,
               static_cast<size_t>(cols));
    }
    return shifted;
}

// Sends the packed page as one BITMAP command at 0,0 and returns whether it was sent. Without
// zipped_ it uses mode 0 with raw bytes; otherwise it uses mode 6 with the zlib data in base64.
// When compression fails, nothing is written.
bool TsplPrinter::writeBitmap(const unsigned char* packed, size_t total, int widthBytes, int height)
{
    if (!zipped_) {
        setBitmapCmdHead(0, 0, widthBytes, height, 0);
        printBytes(packed, total);
        return true;
    }

    uLong bound = compressBound(static_cast<uLong>(total));
    morelLogCommon(MOREL_LOG_DEBUG, "Zipped buffer size: %ld", static_cast<long>(bound));
    unsigned char* compressed = static_cast<unsigned char*>(morelCompressBufferAllocator(bound));
    // The base64 buffer is sized from the compressBound limit, which the compressed size never
    // exceeds. For example, a bound of 1013 gives 4 * 338 + 1 = 1353 bytes, room for the encoding
    // and its NUL.
    char* encoded = static_cast<char*>(morelCompressBufferAllocator(4 * ((bound + 2) / 3) + 1));
    bool sent = false;
    if (!compressed || !encoded) {
        // Without its bitmap the page must not print: the printer would repeat the last label.
        morelLogCommon(MOREL_LOG_ERROR,
                       "Unable to allocate the compression buffers, the page is not printed");
    } else {
        memset(compressed, 0, bound);
        // compress replaces bound with the compressed length, which is the count encoded below.
        const int rc = compress(compressed, &bound, packed, static_cast<uLong>(total));
        if (rc != Z_OK) {
            morelLogCommon(MOREL_LOG_ERROR, "Bitmap compression failed (%d), the page is not printed", rc);
        } else {
            const unsigned count = base64_encode(compressed, static_cast<unsigned>(bound), encoded);
            morelLogCommon(MOREL_LOG_DEBUG, "Zipped buffer size: %ld", static_cast<long>(bound));
            morelLogCommon(MOREL_LOG_DEBUG, "Base64 buffer size: %ld", static_cast<long>(count));
            setBitmapCmdHead(0, 0, widthBytes, height, 6);
            printBytes(reinterpret_cast<const unsigned char*>(encoded), count);
            sent = true;
        }
    }
    free(compressed);
    free(encoded);
    return sent;
}

void TsplPrinter::doPrintImage(const unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width)
{
    // Packing reads width dots from each row, so a row shorter than that would be read past its
    // end; the page is marked failed instead.
    if (width > bytesPerLine) {
        morelLogCommon(MOREL_LOG_ERROR,
                       "Page rows of %zu bytes cannot hold %zu dots, the page is not printed", bytesPerLine,
                       width);
        printFailed_ = true;
        return;
    }
    // Without offsets the shifted copy would equal the page itself.
    const bool shift = offsetX != 0 || offsetY != 0;
    unsigned char* shifted = shift ? createOffsetImage(pixels, bytesPerLine, height, width, offsetX, offsetY) : nullptr;
    const unsigned char* source = shift ? shifted : pixels;
    // For example, width 10 gives 2 bytes a row. The first byte comes from dots 0..7, and the tail
    // byte starts at 0x3F: its top two bits come from dots 8 and 9, and its six unused bits stay
    // set.
    const size_t widthBytes = (width + 7) / 8;
    const size_t total = widthBytes * height;
    // A null source means the shifted copy could not be allocated. Both failures mark the page
    // failed before any command is written.
    unsigned char* packed = source ? new (std::nothrow) unsigned char[total ? total : 1] : nullptr;
    if (!packed) {
        morelLogCommon(MOREL_LOG_ERROR, "Unable to allocate the page bitmap, the page is not printed");
        printFailed_ = true;
        delete[] shifted;
        return;
    }

    size_t out = 0;
    // Each bit is set for a zero dot (black, as PageProcess writes it), with a byte's first dot in
    // its top bit.
    const unsigned padBits = static_cast<unsigned>(width % 8);
    const size_t fullBytes = width / 8;
    for (size_t y = 0; y < height; ++y) {
        const unsigned char* row = source + y * bytesPerLine;
        size_t b = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        // Compares 16 dots at once. movemask puts dot i's result in bit i, lowest first, so each
        // 8-bit half goes through morelReverseBits to put the first dot on top. Only whole byte
        // pairs are taken, so reads stay within the row's full bytes.
        for (; b + 2 <= fullBytes; b += 2, row += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
            packed[out++] = morelReverseBits(mask);
            packed[out++] = morelReverseBits(mask >> 8);
        }
#endif
        for (; b < fullBytes; ++b, row += 8) {
            unsigned byte = 0;
            for (unsigned k = 0; k < 8; ++k)
                byte |= static_cast<unsigned>(row[k] == 0) << (7 - k);
            packed[out++] = static_cast<unsigned char>(byte);
        }
        if (padBits != 0) {
            unsigned byte = 0xFFu >> padBits;
            for (unsigned k = 0; k < padBits; ++k)
                byte |= static_cast<unsigned>(row[k] == 0) << (7 - k);
            packed[out++] = static_cast<unsigned char>(byte);
        }
    }

    // PRINT uses the header's copy count, or 1 with no header. On failure no PRINT is sent, so the
    // printer is never told to print without a fresh bitmap.
    if (writeBitmap(packed, total, static_cast<int>(widthBytes), static_cast<int>(height))) {
        printStr("\r\n");
        setPrint(1, pageHdr_ ? static_cast<int>(pageHdr_->NumCopies) : 1);
    } else {
        printFailed_ = true;
    }
    delete[] packed;
    delete[] shifted;
}
