// TSPL output: the command writers, a page's setup sequence, the BITMAP writer and Base64.
#pragma once

#include <cstddef>

#include "MorelPrinter.h"
#include "morel_settings.h"

void setSize(float width, float height);
void setGap(float gap, float offset, const char* paperType);
void setReference();
void setDirection(const char* origin, int mirror);
void setSpeedAndDensity(const char* speed, int darkness);
void setRibbon(const char* mediaMethod);
void setOffset(float offset);
void setPostAction(const char* postAction);
void setCls();
void setPrint(int sets, int copies);
void setBitmapCmdHead(int x, int y, int widthBytes, int height, int mode);
void endPage(Settings settings);
void jobSetup(const Settings& settings);

unsigned base64_encode(const unsigned char* input, unsigned length, char* output);
unsigned base64_decode(const char* input, unsigned length, unsigned char* output);

// Allocator of the compressed-mode buffers; replaceable so that a failed allocation can be
// exercised. Returns null on failure; the buffers are released with free().
using MorelBufferAllocator = void* (*)(size_t size);
extern MorelBufferAllocator morelCompressBufferAllocator;

class TsplPrinter : public MorelPrinter {
public:
    ~TsplPrinter() override = default;

    void doPrintImage(const unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width) override;
    // A zero-filled copy of the page shifted by the offsets (positive: right and down);
    // null when it cannot be allocated. The caller releases it with delete[].
    unsigned char* createOffsetImage(const unsigned char* pixels, size_t bytesPerLine, size_t height, size_t width,
                                     int offsetX, int offsetY);

    void setZipped(int zipped) { zipped_ = zipped; }
    int getZipped() const { return zipped_; }

private:
    // Writes the BITMAP command of the packed page; false when it could not be sent.
    bool writeBitmap(const unsigned char* packed, size_t total, int widthBytes, int height);

    int zipped_ = 0;
};
