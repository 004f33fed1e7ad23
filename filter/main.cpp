// rastertomoreltspl2: CUPS filter from 8-bit CUPS raster to TSPL for thermal label printers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cups/raster.h>

#include "TsplPrinter.h"
#include "morel_common.h"
#include "morel_settings.h"

namespace {

// The pixel read takes a 32-bit length and the page pipeline indexes with int.
const uint64_t kMaxPageBytes = 0x7FFFFFFF;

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

// Runs the page loop; returns the job's exit status.
int printPages(cups_raster_t* raster, TsplPrinter& printer, Settings& settings, unsigned char*& buffer,
               uint64_t& capacity)
{
    cups_page_header2_t header = {};
    int page = 0;
    for (;;) {
        if (!cupsRasterReadHeader2(raster, &header))
            return 0;
        if (header.cupsBitsPerPixel != 8) {
            morelLogCommon(MOREL_LOG_ERROR, "Unsupported bits per pixel : %d ! Requires 8 bits per pixel!",
                           static_cast<int>(header.cupsBitsPerPixel));
            return 1;
        }
        if (header.cupsHeight == 0 || header.cupsBytesPerLine == 0)
            return 0;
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

        morelWriteTraceFile(sTraceFilePath, header);

        if (pageBytes > capacity) {
            unsigned char* grown = static_cast<unsigned char*>(realloc(buffer, pageBytes));
            if (!grown)
                return 1;
            buffer = grown;
            capacity = pageBytes;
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
        printer.printImage(buffer, header.cupsBytesPerLine, header.cupsHeight, header.cupsWidth);
    }
}

} // namespace

int main(int argc, char* argv[])
{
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
        record.reset(fopen(settings.FilterOutputFile, "w"));
        morelLogCommon(MOREL_LOG_DEBUG, "Filter data output to: %s", settings.FilterOutputFile);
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
        for (int i = 0; i < 64; ++i)
            printer->printByte(0x0A);
        raster = cupsRasterOpen(rasterFd, CUPS_RASTER_READ);
        if (!raster)
            morelLogCommon(MOREL_LOG_ERROR, "Unable to open the raster stream");
        else
            status = printPages(raster, *printer, settings, buffer, capacity);
    }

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
