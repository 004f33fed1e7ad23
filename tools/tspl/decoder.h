// Streaming decoder of the TSPL that the label filter sends to a printer.
//
// It plays the printer's side: setup lines change the printer's settings,
// CLS clears the label canvas, BITMAP draws into it, PRINT prints it. It is
// strict on purpose, so that a broken job shows up as an error naming the
// byte offset: an unknown command, a malformed line or a truncated BITMAP
// stops the decoding.
//
// The canvas never grows beyond the largest label a label printer takes,
// 8.5 x 50 inches at the printer's resolution: a SIZE beyond it is refused,
// a BITMAP larger than it is refused, and black dots that fall outside the
// label are reported, never dropped silently.
//
// BITMAP data are rows of bytes, left-most dot in bit 0x80, and as on every
// TSPL printer a 0 bit is a black dot and a 1 bit leaves the paper white (the
// filter fills row padding and uncovered margins with 1 bits). Mode 0 sends
// the rows raw; mode 6 sends them zlib-compressed and Base64-encoded up to the
// line end. Both overwrite the canvas under the bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tspl
{

// The model query a host sends to learn the printer model; the printer
// answers with "MDL:" and its model, then CR LF.
extern const char kModelQuery[];

struct Label
{
    int width = 0;             // dots
    int height = 0;            // dots
    std::vector<uint8_t> dots; // width * height, row 0 on top; 1 = black
    long black() const;
};

class Listener
{
public:
    virtual ~Listener() = default;
    // One command, as the printer's log shows it (BITMAP data summarised).
    virtual void command(uint64_t /*offset*/, const std::string& /*text*/) {}
    // One printed label; PRINT gives one call per copy.
    virtual void label(const Label& /*label*/) {}
    // The model query line; the printer is to answer it.
    virtual void modelQuery(uint64_t /*offset*/) {}
    // Every byte of the stream except the model query lines, in order.
    virtual void record(const uint8_t* /*data*/, size_t /*size*/) {}
    // A BITMAP (starting at offset) put black dots outside the label.
    virtual void clipped(uint64_t /*offset*/, long /*blackDots*/, int /*labelWidth*/, int /*labelHeight*/) {}
};

// The largest label, in inches, and the resolutions the tools take.
constexpr double kMaxLabelWidthInches = 8.5;
constexpr double kMaxLabelLengthInches = 50.0;
constexpr double kMinDpi = 100.0;
constexpr double kMaxDpi = 600.0;

struct Options
{
    // Dots per inch, to turn SIZE into dots. 0: not known, so a SIZE line is
    // refused, and the canvas is bounded as at kMaxDpi.
    double dpi = 203.0;
};

class Decoder
{
public:
    explicit Decoder(Listener& listener, Options options = Options());

    // Feeds the next bytes; false once the job has failed (the bytes are
    // still recorded).
    bool feed(const uint8_t* data, size_t size);
    bool feed(const std::string& data)
    {
        return feed(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    // End of the stream: a line or BITMAP still open is an error.
    bool finish();

    bool failed() const { return state_ == State::Failed; }
    uint64_t errorOffset() const { return errorOffset_; }
    const std::string& error() const { return error_; }
    // "byte N: message"
    std::string errorMessage() const;

    uint64_t offset() const { return pos_; }
    int commands() const { return commands_; }
    int labels() const { return labels_; }
    // The largest canvas, in dots.
    int maxWidth() const { return maxWidth_; }
    int maxHeight() const { return maxHeight_; }

private:
    enum class State
    {
        Line,
        BitmapRaw,
        BitmapBase64,
        BitmapEnd,
        BitmapEndLf,
        Failed
    };

    void fail(uint64_t offset, const std::string& message);
    void flushEmptyLines();
    void emitCommand(uint64_t offset, const std::string& text);
    void endOfLine();
    void runLine(uint64_t offset, const std::string& content);
    bool startBitmap();
    void endBitmapData();
    void drawBitmap(const std::vector<uint8_t>& rows);
    void printLabels(long sets, long copies);
    void resizeCanvas(int width, int height);

    Listener& listener_;
    Options options_;
    int maxWidth_ = 0, maxHeight_ = 0;
    State state_ = State::Line;
    uint64_t pos_ = 0;
    uint64_t lineStart_ = 0;
    std::string line_;
    long emptyLines_ = 0;
    uint64_t emptyStart_ = 0;
    int commands_ = 0;
    int labels_ = 0;
    uint64_t errorOffset_ = 0;
    std::string error_;

    // BITMAP in progress
    std::string bitmapHead_;
    uint64_t bitmapStart_ = 0;
    uint64_t dataStart_ = 0;
    int bx_ = 0, by_ = 0, bwb_ = 0, bh_ = 0, bmode_ = 0;
    size_t bitmapBytes_ = 0;
    size_t base64Limit_ = 0;
    std::vector<uint8_t> bitmapData_;
    std::string base64_;
    std::string bitmapSummary_;

    // printer state
    bool sized_ = false;
    int width_ = 0, height_ = 0; // canvas in dots
    std::vector<uint8_t> canvas_;
    int refX_ = 0, refY_ = 0;
    int direction_ = 0, mirror_ = 0;
};

} // namespace tspl
