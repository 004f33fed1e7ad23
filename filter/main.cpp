// rastertomoreltspl2: CUPS filter from 8-bit CUPS raster to TSPL for thermal label printers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <cups/raster.h>

#include "TsplPrinter.h"
#include "morel_common.h"
#include "morel_settings.h"

namespace {

// The pixel read takes a 32-bit length and the page pipeline indexes with int.
const uint64_t kMaxPageBytes = 0x7FFFFFFF;
// CUPS's own limit of copies.
const unsigned kMaxCopies = 9999;

// The stream fills the header's enum fields with any 32-bit value; read them as plain numbers.
template <typename Enum>
int rawField(const Enum& field)
{
    static_assert(sizeof(Enum) == sizeof(uint32_t), "raster header fields are 32 bits");
    uint32_t value;
    memcpy(&value, &field, sizeof value);
    return static_cast<int>(value);
}

void logPageHeader(int page, const cups_page_header2_t& header)
{
    morelLogCommon(MOREL_LOG_DEBUG, "PAGE: %d %d\n", page, static_cast<int>(header.NumCopies));
    morelLogCommon(MOREL_LOG_DEBUG, "header.HWResolution[0]:%d\n", static_cast<int>(header.HWResolution[0]));
    morelLogCommon(MOREL_LOG_DEBUG, "header.HWResolution[1]:%d", static_cast<int>(header.HWResolution[1]));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsWidth:%d", static_cast<int>(header.cupsWidth));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsHeight:%d", static_cast<int>(header.cupsHeight));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsMediaType:%d", static_cast<int>(header.cupsMediaType));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsBitsPerColor:%d", static_cast<int>(header.cupsBitsPerColor));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsBitsPerPixel:%d", static_cast<int>(header.cupsBitsPerPixel));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsBytesPerLine:%d", static_cast<int>(header.cupsBytesPerLine));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsColorOrder:%d", rawField(header.cupsColorOrder));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsColorSpace:%d", rawField(header.cupsColorSpace));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsCompression:%d", static_cast<int>(header.cupsCompression));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsRowCount:%d", static_cast<int>(header.cupsRowCount));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsRowFeed:%d", static_cast<int>(header.cupsRowFeed));
    morelLogCommon(MOREL_LOG_DEBUG, "header.cupsRowStep:%d", static_cast<int>(header.cupsRowStep));
}

// Dots that a length in points spans at a resolution.
uint64_t pointsToDots(float points, unsigned dpi)
{
    return static_cast<uint64_t>(std::ceil(static_cast<double>(points) * dpi / 72.0));
}

// Runs the page loop; returns the job's exit status.
int printPages(cups_raster_t* raster, TsplPrinter& printer, Settings& settings, unsigned char*& buffer,
               uint64_t& capacity)
{
    cups_page_header2_t header = {};
    int page = 0;
    // A page that could not be printed fails the job once the remaining pages are out.
    bool failed = false;
    for (;;) {
        if (!cupsRasterReadHeader2(raster, &header))
            return failed ? 1 : 0;
        if (header.cupsBitsPerPixel != 8) {
            morelLogCommon(MOREL_LOG_ERROR, "Unsupported bits per pixel : %d ! Requires 8 bits per pixel!",
                           static_cast<int>(header.cupsBitsPerPixel));
            return 1;
        }
        if (header.cupsHeight == 0 || header.cupsBytesPerLine == 0)
            return failed ? 1 : 0;
        const uint64_t pageBytes = static_cast<uint64_t>(header.cupsHeight) * header.cupsBytesPerLine;
        if (pageBytes > kMaxPageBytes) {
            morelLogCommon(MOREL_LOG_ERROR, "Page too large: %u lines of %u bytes exceed %u bytes",
                           header.cupsHeight, header.cupsBytesPerLine, static_cast<unsigned>(kMaxPageBytes));
            return 1;
        }
        // One byte per dot: a row shorter than the page width would be read past its end.
        if (header.cupsWidth > header.cupsBytesPerLine) {
            morelLogCommon(MOREL_LOG_ERROR, "Invalid page header: %u dots do not fit in %u bytes per line",
                           header.cupsWidth, header.cupsBytesPerLine);
            return 1;
        }
        if (header.HWResolution[0] == 0 || header.HWResolution[1] == 0) {
            morelLogCommon(MOREL_LOG_ERROR, "Invalid page header: resolution %ux%u", header.HWResolution[0],
                           header.HWResolution[1]);
            return 1;
        }
        // Other layouts put more bytes per page in the stream than one gray plane: reading
        // them as one would take the next header from pixel data.
        if (rawField(header.cupsColorOrder) != CUPS_ORDER_CHUNKED || header.cupsNumColors != 1
            || header.cupsBitsPerColor != 8) {
            morelLogCommon(
                MOREL_LOG_ERROR,
                "Unsupported page: color order %d, %u colors of %u bits; requires one 8-bit color, "
                "chunky",
                rawField(header.cupsColorOrder), header.cupsNumColors, header.cupsBitsPerColor);
            return 1;
        }
        // A header may claim any size: nothing is allocated for more than the printer's
        // largest medium.
        const uint64_t maxWidth = pointsToDots(settings.maxMediaWidth, header.HWResolution[0]);
        const uint64_t maxHeight = pointsToDots(settings.maxMediaLength, header.HWResolution[1]);
        if (header.cupsWidth > maxWidth || header.cupsHeight > maxHeight) {
            morelLogCommon(
                MOREL_LOG_ERROR,
                "Page too large for the printer: %u x %u dots at %u x %u dpi, its largest medium is "
                "%llu x %llu dots",
                header.cupsWidth, header.cupsHeight, header.HWResolution[0], header.HWResolution[1],
                static_cast<unsigned long long>(maxWidth), static_cast<unsigned long long>(maxHeight));
            return 1;
        }

        morelWriteTraceFile(sTraceFilePath, header);

        if (pageBytes > capacity) {
            unsigned char* grown = static_cast<unsigned char*>(realloc(buffer, pageBytes));
            if (!grown)
                return 1;
            buffer = grown;
            capacity = pageBytes;
        }

        if (header.NumCopies < 1 || header.NumCopies > kMaxCopies) {
            morelLogCommon(MOREL_LOG_ERROR, "Copy count %d is outside 1 to %u, the page is not printed",
                           static_cast<int>(header.NumCopies), kMaxCopies);
            const unsigned got = cupsRasterReadPixels(raster, buffer, static_cast<unsigned>(pageBytes));
            if (got != pageBytes) {
                morelLogCommon(MOREL_LOG_ERROR, "Truncated raster page: read %u of %u bytes", got,
                               static_cast<unsigned>(pageBytes));
                return 1;
            }
            failed = true;
            continue;
        }

        settings.pageWidth = static_cast<float>(header.cupsWidth * 25.4 / header.HWResolution[0]);
        settings.pageHeight = static_cast<float>(header.cupsHeight * 25.4 / header.HWResolution[1]);
        morelLogCommon(MOREL_LOG_DEBUG, "pageWidth: %f,pageHeight: %f", settings.pageWidth,
                       settings.pageHeight);

        jobSetup(settings);

        printer.setPageHeader(&header);
        printer.setBrightness(settings.Brightness);
        printer.setHalftoneType(static_cast<DitherType>(settings.halftoneType));
        printer.setMirrorPrint(settings.MirrorImage != 0);
        printer.setNegativePrint(settings.NegativeImage != 0);
        printer.setZipped(settings.ZippedImage);

        if (page == 0)
            setCls();
        ++page;
        logPageHeader(page, header);

        const unsigned got = cupsRasterReadPixels(raster, buffer, static_cast<unsigned>(pageBytes));
        if (got != pageBytes) {
            // Half a label must not print: the stream ended or broke inside the page.
            morelLogCommon(MOREL_LOG_ERROR, "Truncated raster page %d: read %u of %u bytes", page, got,
                           static_cast<unsigned>(pageBytes));
            return 1;
        }
        if (!printer.printImage(buffer, header.cupsBytesPerLine, header.cupsHeight, header.cupsWidth))
            failed = true;
    }
}

#if defined(__GLIBC__)
// A page's buffers are some megabytes of fresh memory, one page fault per 4 KiB when first
// touched: the first page of a job paid about 1000 of them. The heap is grown once and
// marked for transparent huge pages, so that it is faulted in 2 MiB at a time; it stays
// (see the trim threshold) and the page buffers are then served from it.
void preferHugePages()
{
    const size_t reserve = 24u << 20;
    const uintptr_t huge = 2u << 20;
    char* block = static_cast<char*>(malloc(reserve));
    if (!block)
        return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + reserve) & ~(huge - 1);
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    free(block);
}
#endif

} // namespace

int main(int argc, char* argv[])
{
    // cupsd reads stderr through a pipe; unbuffered, each log line cost three writes. Lines
    // end in '\n', so none waits in the buffer for a later write or for an abnormal end.
    setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);

    sPrinter = nullptr;
    offsetX = 0;
    offsetY = 0;
    page_index = 0;

#if defined(__GLIBC__)
    // Every page allocates and frees the same few page-sized buffers. Served from the heap
    // and kept there, later pages reuse the memory the first one touched; glibc would
    // otherwise map and unmap each of them, a fresh page fault per 4 KiB every page.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    preferHugePages();
#endif

    if (argc < 6) {
        const char* name = morelPathGetBasename(argc > 0 && argv[0] ? argv[0] : "rastertomoreltspl2");
        fprintf(stderr, "%s v%s\n\nUsage:\n\n    %s job_id user title copyies options [file]\n\n", name, sVersion,
                name);
        return 1;
    }

    int rasterFd = 0;
    if (argc > 6) {
        rasterFd = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (rasterFd < 0) {
            // No '\n' (as it always was): the exit below flushes it.
            fputs("ERROR: Unable to open raster file - ", stderr);
            return 1;
        }
    }

    auto printer = std::make_unique<TsplPrinter>();
    sPrinter = printer.get();

    Settings settings = {};
    parseSettings(&settings, argv[5]);

    std::unique_ptr<FILE, CFileCloser> record;
    if (settings.FilterOutputFile[0] != '\0') {
        // Its name is predictable: never written through a link, into a FIFO or over a file.
        char used[sizeof settings.FilterOutputFile + 16];
        const int fd = morelCreateFileExclusive(settings.FilterOutputFile, used, sizeof used);
        record.reset(fd >= 0 ? fdopen(fd, "w") : nullptr);
        if (fd >= 0 && !record)
            close(fd);
        morelLogCommon(MOREL_LOG_DEBUG, "Filter data output to: %s", fd >= 0 ? used : settings.FilterOutputFile);
        if (record)
            printer->getOutputStreams().push_back(record.get());
    }

    int status = 1;
    cups_raster_t* raster = nullptr;
    unsigned char* buffer = nullptr;
    uint64_t capacity = 0;
    if (!(settings.pageWidth > 0.000001f) || !(settings.pageHeight > 0.000001f)) {
        fprintf(stderr, "ERROR: Paper size must not less than 1.0 : (%f, %f)\n", settings.pageWidth,
                settings.pageHeight);
    } else {
        unsigned char lineFeeds[64];
        memset(lineFeeds, 0x0A, sizeof lineFeeds);
        printer->printBytes(lineFeeds, sizeof lineFeeds);
        raster = cupsRasterOpen(rasterFd, CUPS_RASTER_READ);
        if (!raster)
            morelLogCommon(MOREL_LOG_ERROR, "Unable to open the raster stream");
        else
            status = printPages(raster, *printer, settings, buffer, capacity);
    }

    // Once per job, so that the dumps of a busy queue never fill the disk.
    MorelPrinter::pruneDumps(kMorelDumpFolder, kMorelDumpFolderCap);

    free(buffer);
    if (raster)
        cupsRasterClose(raster);
    if (rasterFd != 0)
        close(rasterFd);
    sPrinter = nullptr;
    fflush(stdout);
    record.reset();
    printer.reset();
    return status;
}
