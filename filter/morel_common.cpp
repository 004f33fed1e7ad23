#include "morel_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const sVersion = "3.13.32";

const char* const sLogLevelTexts[6] = {"DEBUG:", "DEBUG:", "WARN:", "ERROR:", "CRIT:", "INVALID:"};

const char* const sHalftoneTypeStrTable[10] = {
    "None",   "FloydSteinberg", "Ordered", "Burkes", "Stucki", "JarvisJudiceNinke",
    "Sierra", "StevensonArce",  "Tattoo",  "Tattoo_X8",
};

MorelPrinter* sPrinter = nullptr;
int offsetX = 0;
int offsetY = 0;
long page_index = 0;

const char* const sTraceFilePath = "/tmp/xxxxx.log";

void morelLogCommon(int level, const char* format, ...)
{
    // Levels outside the table would index past it; they share the last text.
    if (level < 0 || level > 5)
        level = 5;
    fputs(sLogLevelTexts[level], stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

const char* morelPathGetBasename(const char* path)
{
    if (!path)
        return nullptr;
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    const char* last = slash > backslash ? slash : backslash;
    return last ? last + 1 : path;
}

char* morelStrCpy(char* destination, const char* source, size_t size)
{
    if (!destination || size == 0)
        return destination;
    strncpy(destination, source ? source : "", size);
    destination[size - 1] = '\0';
    return destination;
}

DitherType morelHalftoneTypeFromStr(const char* text)
{
    if (text) {
        for (int i = 0; i < 10; ++i) {
            if (strcmp(sHalftoneTypeStrTable[i], text) == 0)
                return static_cast<DitherType>(i);
        }
    }
    return DITHER_NONE;
}

const char* morelHalftoneTypeToStr(DitherType type)
{
    const int index = static_cast<int>(type);
    if (index < 0 || index > 9)
        return sHalftoneTypeStrTable[0];
    return sHalftoneTypeStrTable[index];
}

static bool rowIsBlank(const unsigned char* row, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (row[i] != 0)
            return false;
    }
    return true;
}

static size_t bytesTested(size_t rowLength, size_t skip)
{
    return skip > rowLength ? rowLength : rowLength - skip;
}

size_t morelImageCountBlankLinesFromFront(const unsigned char* pixels, size_t rowLength, size_t height,
                                          size_t skip, size_t rowStride)
{
    const size_t length = bytesTested(rowLength, skip);
    for (size_t r = 0; r < height; ++r) {
        if (!rowIsBlank(pixels + r * rowStride, length))
            return r;
    }
    return height;
}

size_t morelImageCountBlankLinesFromBack(const unsigned char* pixels, size_t rowLength, size_t height,
                                         size_t skip, size_t rowStride)
{
    const size_t length = bytesTested(rowLength, skip);
    for (size_t r = height; r > 0; --r) {
        if (!rowIsBlank(pixels + (r - 1) * rowStride, length))
            return r;
    }
    return 0;
}

void CFileCloser::operator()(FILE* stream) const
{
    if (stream)
        fclose(stream);
}

static int openTraceFile(const char* path)
{
    // O_NONBLOCK keeps a FIFO planted at the path from stalling the job.
    const int reuseFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, reuseFlags);
    if (fd < 0 && errno == ENOENT)
        fd = open(path, reuseFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

bool morelWriteTraceFile(const char* path, const cups_page_header2_t& header)
{
    const int fd = openTraceFile(path);
    if (fd < 0)
        return false;
    char line[160];
    const int length = snprintf(line, sizeof line,
                                "cupsWidth:%d, cupsHeight:%d, cupsBytesPerLine:%d, cupsBitsPerPixel:%d\n",
                                static_cast<int>(header.cupsWidth), static_cast<int>(header.cupsHeight),
                                static_cast<int>(header.cupsBytesPerLine),
                                static_cast<int>(header.cupsBitsPerPixel));
    // Overwrite, then cut to the new length: emptying the file first would make ext4 (its
    // auto_da_alloc) flush the file to disk on close, a wait of milliseconds every page.
    const bool ok = length > 0 && pwrite(fd, line, static_cast<size_t>(length), 0) == length;
    const bool cut = ftruncate(fd, ok ? length : 0) == 0;
    close(fd);
    return ok && cut;
}

int morelCreateFileExclusive(const char* path, char* used, size_t usedSize)
{
    // Enough tries for jobs of one second; names planted beyond that are given up on.
    const int kMaxSuffix = 100;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const size_t length = strlen(path);
    if (length >= usedSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(used, path, length + 1);
    int fd = open(path, flags, 0600);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(slash ? slash + 1 : path, '.');
    const size_t stem = dot && dot != (slash ? slash + 1 : path) ? static_cast<size_t>(dot - path) : length;
    for (int n = 1; n <= kMaxSuffix; ++n) {
        const int written =
            snprintf(used, usedSize, "%.*s-%d%s", static_cast<int>(stem), path, n, path + stem);
        if (written < 0 || static_cast<size_t>(written) >= usedSize) {
            errno = ENAMETOOLONG;
            return -1;
        }
        fd = open(used, flags, 0600);
        if (fd >= 0) {
            morelLogCommon(MOREL_LOG_WARN, "%s is taken, writing %s instead", path, used);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}
