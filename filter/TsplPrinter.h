// TSPL output: the command writers, a page's setup sequence, the BITMAP writer and Base64.
#pragma once

#include <cstddef>

#include "MorelPrinter.h"
#include "morel_settings.h"

// The command writers send one TSPL command line (CR LF) to the printer object sPrinter,
// and nothing while there is none.

// "SIZE w mm, h mm": the label size.
void setSize(float width, float height);
// The media sensing for paperType: "GAP g mm, o mm" for label gaps, "BLINE g mm, o mm" for
// black marks, "GAP 0, 0" for continuous paper (or no gap); nothing for "Normal" paper.
void setGap(float gap, float offset, const char* paperType);
// "REFERENCE 0,0": the origin of the label.
void setReference();
// "DIRECTION 1,0" when origin holds "Rotation180", else "DIRECTION 0,0"; mirror is not sent.
void setDirection(const char* origin, int mirror);
// "SPEED s" unless the speed is "Normal" or not a positive number; "DENSITY d" for 0..30.
void setSpeedAndDensity(const char* speed, int darkness);
// "SET RIBBON OFF" for "Direct" (thermal) media, "SET RIBBON ON" for "Transfer" media.
void setRibbon(const char* mediaMethod);
// "OFFSET o mm": the stop position after a label.
void setOffset(float offset);
// "SET TEAR", "SET PEEL" and "SET CUTTER": the one postAction names ON, the others OFF (all
// OFF for "Normal" or "None"); nothing for any other postAction.
void setPostAction(const char* postAction);
// "CLS": clears the image buffer.
void setCls();
// "PRINT sets,copies".
void setPrint(int sets, int copies);
// "BITMAP x,y,widthBytes,height,mode," without line end: the head of the bitmap data.
void setBitmapCmdHead(int x, int y, int widthBytes, int height, int mode);
// Ends the bitmap data with CR LF and prints the page once.
void endPage(Settings settings);
// The job's setup sequence: SIZE, GAP, REFERENCE, DIRECTION, SPEED and DENSITY, RIBBON,
// OFFSET and the post action, from the settings.
void jobSetup(const Settings& settings);

// Base64 of length bytes into output (zero-terminated); returns the characters written.
unsigned base64_encode(const unsigned char* input, unsigned length, char* output);
// The bytes of Base64 text of a length divisible by 4; 0 for any other text.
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
