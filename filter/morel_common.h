// Shared free functions and process-wide state of the label print filter.
#pragma once

#include <cstddef>
#include <cstdio>

#include <cups/raster.h>

class MorelPrinter;

// Halftone methods, in the order of sHalftoneTypeStrTable.
enum DitherType : int {
    DITHER_NONE = 0,
    DITHER_FLOYD_STEINBERG = 1,
    DITHER_ORDERED = 2,
    DITHER_BURKES = 3,
    DITHER_STUCKI = 4,
    DITHER_JARVIS_JUDICE_NINKE = 5,
    DITHER_SIERRA = 6,
    DITHER_STEVENSON_ARCE = 7,
    DITHER_TATTOO = 8,
    DITHER_TATTOO_X8 = 9,
};

// Levels of morelLogCommon, indexes into sLogLevelTexts (level 1 writes "DEBUG:" as well,
// level 5 "INVALID:"; neither is used).
enum MorelLogLevel : int {
    MOREL_LOG_DEBUG = 0,
    MOREL_LOG_WARN = 2,
    MOREL_LOG_ERROR = 3,
    MOREL_LOG_CRIT = 4,
};

extern const char* const sVersion;
extern const char* const sLogLevelTexts[6];
extern const char* const sHalftoneTypeStrTable[10];

// The job's printer object while a job runs; null before and after.
extern MorelPrinter* sPrinter;
// Page offsets in dots, set once per job from the settings.
extern int offsetX;
extern int offsetY;
// Number of BMP page dumps written so far in the job.
extern long page_index;

// One CUPS log line on standard error: level text, message, line feed.
void morelLogCommon(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

const char* morelPathGetBasename(const char* path);
char* morelStrCpy(char* destination, const char* source, size_t size);

DitherType morelHalftoneTypeFromStr(const char* text);
const char* morelHalftoneTypeToStr(DitherType type);

size_t morelImageCountBlankLinesFromFront(const unsigned char* pixels, size_t rowLength, size_t height,
                                          size_t skip, size_t rowStride);
size_t morelImageCountBlankLinesFromBack(const unsigned char* pixels, size_t rowLength, size_t height,
                                         size_t skip, size_t rowStride);

// Deleter of the owned record file.
struct CFileCloser {
    void operator()(FILE* stream) const;
};

// Path of the per-page trace file.
extern const char* const sTraceFilePath;

// Rewrites the trace file with the page's geometry. The name is fixed and lives in a
// world-writable folder, so links are never followed and only a regular file of our own
// user is reused; otherwise a new one is created exclusively with mode 0600. Returns
// false when nothing was written (the page goes on either way).
bool morelWriteTraceFile(const char* path, const cups_page_header2_t& header);

// Creates a new file for writing with mode 0600, never through a link and never into
// anything already there (a FIFO included). When the name is taken, the file gets the same
// name with "-1", "-2", ... before its extension, and that is logged. Returns the descriptor,
// or -1 with errno set; the name used is stored in `used`.
int morelCreateFileExclusive(const char* path, char* used, size_t usedSize);
