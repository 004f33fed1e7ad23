/*
 * Decodes a TSPL print stream fed in arbitrary chunks and simulates the printer. feed runs a small
 * state machine. Text is gathered into line_ and parsed at each LF by endOfLine and runLine. A
 * BITMAP head is recognised at its fifth comma, after which the data is read raw or as one Base64
 * line, inflated, and drawn onto canvas_. Raw bytes go to listener_.record as they are consumed,
 * and parsed commands go to listener_.command. PRINT turns the canvas into Label objects. The
 * first error moves to the Failed state, after which the rest of the stream is only recorded.
 * finish checks that the stream did not stop partway through anything.
 */
#include "decoder.h"

#include "base64.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tspl
{

const char kModelQuery[] = "OUT \"MDL:\";GETSETTING$(\"SYSTEM\",\"INFORMATION\",\"MODEL\")\r\n";

namespace
{

// Limits of the simulated printer; they keep a garbage job from eating memory.
// Positions may lie anywhere up to kMaxDots; what is drawn there is clipped.
constexpr size_t kMaxLine = 4096;
// 32768 dots is 4096 bytes per bitmap row, which is kMaxWidthBytes.
constexpr int kMaxDots = 32768;
constexpr int kMaxWidthBytes = kMaxDots / 8;
constexpr long kMaxLabelsPerPrint = 9999;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trim(const std::string& s)
{
    // Only spaces and tabs are trimmed; CR is removed earlier, in endOfLine.
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::vector<std::string> splitFields(const std::string& s)
{
    // There is always at least one field: "" gives {""}, and "1,,2" gives {"1", "", "2"}.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        out.push_back(trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Plain decimal numbers only ("-1", "3", "101.6"); no exponent, no locale.
bool parseNumber(const std::string& s, double& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    double v = 0;
    int digits = 0;
    // At most 12 integer digits are taken. A 13th digit leaves i short of the end, so the number
    // fails. The same cap applies to the fraction.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 12) {
        v = v * 10 + (s[i++] - '0');
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        double scale = 0.1;
        int fraction = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && fraction < 12) {
            v += (s[i++] - '0') * scale;
            scale /= 10;
            ++fraction;
        }
        // "3." fails, and so do ".5", "-" and "" (no integer digit).
        if (fraction == 0)
            return false;
    }
    if (digits == 0 || i != s.size())
        return false;
    value = negative ? -v : v;
    return true;
}

bool parseInt(const std::string& s, long low, long high, long& value)
{
    // No sign is accepted, so negative numbers fail. At most 10 digits are read before the range
    // check.
    if (s.empty() || s.size() > 10)
        return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

// A length with an optional unit: "50.8 mm" or, without unit, inches.
bool parseLength(const std::string& field, double dpi, double& dots, double& mm)
{
    std::string number = field;
    bool millimetres = false;
    // "5mm" and "5 mm" both count as millimetres, but "mm" alone is too short and fails as a
    // number.
    if (field.size() > 2 && field.compare(field.size() - 2, 2, "mm") == 0) {
        number = trim(field.substr(0, field.size() - 2));
        millimetres = true;
    }
    double v = 0;
    if (!parseNumber(number, v))
        return false;
    mm = millimetres ? v : v * 25.4;
    // Example: "50.8 mm" at 203 dpi gives mm 50.8 and dots 406. The bare "2" means 2 inches and
    // gives the same values.
    dots = mm * dpi / 25.4;
    return true;
}

bool isOnOff(const std::string& s)
{
    return s == "ON" || s == "OFF";
}

std::string decimal(uint64_t n)
{
    return std::to_string(n);
}

// "215.9 mm"; huge values are shown whole, never in exponent form.
std::string millimetres(double mm)
{
    char text[48];
    // Capping at 1e15 keeps "%.1f" well within the 48-byte buffer.
    std::snprintf(text, sizeof text, "%.1f mm", std::min(mm, 1e15));
    return text;
}

} // namespace

long Label::black() const
{
    // Counts dots that are set to 1, meaning black.
    return static_cast<long>(std::count(dots.begin(), dots.end(), uint8_t(1)));
}

Decoder::Decoder(Listener& listener, Options options) : listener_(listener), options_(options)
{
    // With no resolution given, the size limits are computed at kMaxDpi, so BITMAP sizes are still
    // bounded. SIZE itself then fails.
    const double dpi = options_.dpi > 0 ? options_.dpi : kMaxDpi;
    maxWidth_ = int(std::lround(kMaxLabelWidthInches * dpi));
    maxHeight_ = int(std::lround(kMaxLabelLengthInches * dpi));
}

std::string Decoder::errorMessage() const
{
    return "byte " + decimal(errorOffset_) + ": " + error_;
}

void Decoder::fail(uint64_t offset, const std::string& message)
{
    // Only the first error counts; later calls keep its offset and message.
    if (state_ == State::Failed)
        return;
    flushEmptyLines();
    // Bytes held back for a line that never completed still belong to the record.
    if (!line_.empty()) {
        listener_.record(reinterpret_cast<const uint8_t*>(line_.data()), line_.size());
        line_.clear();
    }
    state_ = State::Failed;
    errorOffset_ = offset;
    error_ = message;
    // Buffers from an unfinished bitmap are freed, since nothing reads them after failure.
    bitmapData_.clear();
    base64_.clear();
}

void Decoder::flushEmptyLines()
{
    if (emptyLines_ == 0)
        return;
    // A run of empty lines is reported as one command at the run's first line, for example "(3
    // empty lines)".
    listener_.command(emptyStart_, "(" + std::to_string(emptyLines_) + " empty lines)");
    emptyLines_ = 0;
}

void Decoder::emitCommand(uint64_t offset, const std::string& text)
{
    flushEmptyLines();
    ++commands_;
    listener_.command(offset, text);
}

bool Decoder::feed(const uint8_t* data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        switch (state_) {
        // Everything after the error is passed on to record and still advances pos_, so it keeps
        // counting link bytes.
        case State::Failed:
            listener_.record(data + i, size - i);
            pos_ += size - i;
            return false;
        case State::Line: {
            const char c = static_cast<char>(data[i++]);
            ++pos_;
            line_.push_back(c);
            if (c == '\n') {
                endOfLine();
            } else if (c == ',' && line_.compare(0, 7, "BITMAP ") == 0
                       && std::count(line_.begin(), line_.end(), ',') == 5) {
                // On success the head is recorded here. On failure, fail has already recorded and
                // cleared line_.
                if (startBitmap()) {
                    listener_.record(reinterpret_cast<const uint8_t*>(line_.data()), line_.size());
                    line_.clear();
                }
            } else if (line_.size() > kMaxLine) {
                // The offset points at the start of the overlong line, not at the byte that
                // crossed the limit.
                fail(lineStart_, "line longer than " + std::to_string(kMaxLine) + " bytes");
            }
            break;
        }
        case State::BitmapRaw: {
            // Takes only as many bytes as the head announced; anything beyond belongs to the next
            // state.
            const size_t n = std::min(size - i, bitmapBytes_ - bitmapData_.size());
            bitmapData_.insert(bitmapData_.end(), data + i, data + i + n);
            listener_.record(data + i, n);
            i += n;
            pos_ += n;
            if (bitmapData_.size() == bitmapBytes_)
                endBitmapData();
            break;
        }
        case State::BitmapBase64: {
            const uint8_t* p = data + i;
            const uint8_t* end = data + size;
            const uint8_t* stop = p;
            while (stop != end && *stop != '\r' && *stop != '\n')
                ++stop;
            const size_t n = static_cast<size_t>(stop - p);
            if (base64_.size() + n > base64Limit_) {
                // The offset is the first byte past the limit: with base64Limit_ 100 and 98 chars
                // held, pos_ + 2.
                fail(pos_ + (base64Limit_ - base64_.size()), "BITMAP Base64 data longer than a "
                                                                 + std::to_string(bitmapBytes_)
                                                                 + "-byte bitmap can need");
                break;
            }
            base64_.append(reinterpret_cast<const char*>(p), n);
            listener_.record(p, n);
            i += n;
            pos_ += n;
            // The CR or LF is left in the input for the BitmapEnd states to check.
            if (stop != end)
                endBitmapData();
            break;
        }
        case State::BitmapEnd:
        case State::BitmapEndLf: {
            const char c = static_cast<char>(data[i]);
            // Both CR LF and a bare LF are accepted, but a CR must be followed by LF.
            if (c == '\r' && state_ == State::BitmapEnd) {
                state_ = State::BitmapEndLf;
            } else if (c == '\n') {
                state_ = State::Line;
                // pos_ has not yet counted this LF, so the next line starts one byte further on.
                lineStart_ = pos_ + 1;
            } else {
                fail(pos_, "BITMAP data not followed by a line end");
                break;
            }
            listener_.record(data + i, 1);
            ++i;
            ++pos_;
            break;
        }
        }
    }
    return state_ != State::Failed;
}

bool Decoder::finish()
{
    switch (state_) {
    case State::Failed:
        return false;
    case State::Line:
        if (!line_.empty()) {
            // The "BITMAP " prefix picks the message for a stream that ends before the head's
            // fifth comma.
            if (line_.compare(0, 7, "BITMAP ") == 0)
                fail(lineStart_, "truncated BITMAP: the stream ends inside its head");
            else
                fail(lineStart_, "unterminated line at the end of the stream");
            return false;
        }
        break;
    case State::BitmapRaw:
        fail(pos_, "truncated BITMAP (started at byte " + decimal(bitmapStart_)
                       + "): " + std::to_string(bitmapData_.size()) + " of " + std::to_string(bitmapBytes_)
                       + " data bytes");
        return false;
    case State::BitmapBase64:
        fail(pos_, "truncated BITMAP (started at byte " + decimal(bitmapStart_)
                       + "): the Base64 data have no line end");
        return false;
    case State::BitmapEnd:
    case State::BitmapEndLf:
        fail(pos_, "BITMAP data not followed by a line end");
        return false;
    }
    // Empty lines at the very end are reported too.
    flushEmptyLines();
    return true;
}

void Decoder::endOfLine()
{
    const uint64_t start = lineStart_;
    // pos_ already counts the LF, so it is where the next line starts.
    lineStart_ = pos_;
    std::string content = line_.substr(0, line_.size() - 1);
    if (!content.empty() && content.back() == '\r')
        content.pop_back();
    // The query counts with either line end, as any command line does.
    static const std::string queryLf = std::string(kModelQuery, sizeof kModelQuery - 3) + "\n";
    const bool query = line_ == kModelQuery || line_ == queryLf;
    // The model query is not passed on as recorded bytes, but it is still reported as a command
    // and to modelQuery.
    if (!query)
        listener_.record(reinterpret_cast<const uint8_t*>(line_.data()), line_.size());
    line_.clear();
    if (query) {
        emitCommand(start, content);
        listener_.modelQuery(start);
        return;
    }
    if (content.empty()) {
        if (emptyLines_ == 0)
            emptyStart_ = start;
        ++emptyLines_;
        return;
    }
    for (size_t k = 0; k < content.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(content[k]);
        // Only tab and printable ASCII are allowed, so any byte 0x80 or above fails. The offset
        // points at that exact byte.
        if ((c < 0x20 && c != '\t') || c >= 0x7F) {
            fail(start + k, "malformed line: byte 0x" + std::string(1, "0123456789abcdef"[c >> 4])
                                + std::string(1, "0123456789abcdef"[c & 15]) + " in a command");
            return;
        }
    }
    runLine(start, content);
}

void Decoder::runLine(uint64_t at, const std::string& raw)
{
    const std::string content = trim(raw);
    size_t sp = content.find_first_of(" \t");
    std::string word = content.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : trim(content.substr(sp));
    // SET takes its second word as part of the command name, so "SET TEAR ON" is checked as "SET
    // TEAR" with the argument "ON".
    if (word == "SET") {
        sp = rest.find_first_of(" \t");
        word += " " + rest.substr(0, sp);
        rest = sp == std::string::npos ? std::string() : trim(rest.substr(sp));
    }
    // A line with no arguments gives one empty field. The argument-count checks below rely on
    // that, and CLS checks rest instead.
    const std::vector<std::string> f = splitFields(rest);
    auto malformed = [&](const std::string& why) {
        fail(at, "malformed " + word + " line \"" + raw + "\": " + why);
    };

    if (word == "SIZE") {
        double w = 0, h = 0, wmm = 0, hmm = 0;
        if (f.size() != 2 || !parseLength(f[0], options_.dpi, w, wmm)
            || !parseLength(f[1], options_.dpi, h, hmm))
            return malformed("expected width and height");
        // Guessing the resolution would clip or shrink every label without a word.
        if (options_.dpi <= 0)
            return fail(at, "SIZE line \"" + raw
                                + "\" needs the printer resolution in dots per inch, and none is given");
        // Example: 4 x 6 inches at 203 dpi gives 812 x 1218 dots.
        const long wd = std::lround(w), hd = std::lround(h);
        if (wd < 1 || hd < 1)
            return malformed("label size out of range");
        if (wd > maxWidth_ || hd > maxHeight_)
            return malformed("a label of " + millimetres(wmm) + " x " + millimetres(hmm)
                             + " is larger than a label printer takes (at most "
                             + millimetres(kMaxLabelWidthInches * 25.4) + " x "
                             + millimetres(kMaxLabelLengthInches * 25.4) + ")");
        emitCommand(at, raw);
        sized_ = true;
        resizeCanvas(int(wd), int(hd));
    } else if (word == "GAP" || word == "BLINE") {
        double d = 0, mm1 = 0, mm2 = 0;
        // Both values go into d, which is not used. Only the first value is checked for sign.
        if (f.size() != 2 || !parseLength(f[0], options_.dpi, d, mm1)
            || !parseLength(f[1], options_.dpi, d, mm2))
            return malformed("expected distance and offset");
        if (mm1 < 0)
            return malformed("negative distance");
        emitCommand(at, raw);
    } else if (word == "REFERENCE") {
        long x = 0, y = 0;
        if (f.size() != 2 || !parseInt(f[0], 0, kMaxDots, x) || !parseInt(f[1], 0, kMaxDots, y))
            return malformed("expected x,y in dots");
        emitCommand(at, raw);
        refX_ = int(x);
        refY_ = int(y);
    } else if (word == "DIRECTION") {
        long d = 0, m = 0;
        if (f.empty() || f.size() > 2 || !parseInt(f[0], 0, 1, d)
            || (f.size() == 2 && !parseInt(f[1], 0, 1, m)))
            return malformed("expected 0 or 1, then optionally 0 or 1");
        emitCommand(at, raw);
        direction_ = int(d);
        mirror_ = int(m);
    } else if (word == "SPEED") {
        double v = 0;
        if (f.size() != 1 || !parseNumber(f[0], v) || v <= 0)
            return malformed("expected a speed above 0");
        emitCommand(at, raw);
    } else if (word == "DENSITY") {
        long v = 0;
        if (f.size() != 1 || !parseInt(f[0], 0, 30, v))
            return malformed("expected 0 to 30");
        emitCommand(at, raw);
    } else if (word == "SET RIBBON" || word == "SET TEAR" || word == "SET PEEL" || word == "SET CUTTER") {
        if (f.size() != 1 || !isOnOff(f[0]))
            return malformed("expected ON or OFF");
        emitCommand(at, raw);
    } else if (word == "OFFSET") {
        double d = 0, mm = 0;
        if (f.size() != 1 || !parseLength(f[0], options_.dpi, d, mm))
            return malformed("expected a distance");
        emitCommand(at, raw);
    } else if (word == "CLS") {
        if (!rest.empty())
            return malformed("CLS takes no arguments");
        emitCommand(at, raw);
        // CLS whitens the canvas. Without SIZE it also shrinks to 0 x 0, so the next BITMAP grows
        // the canvas anew.
        std::fill(canvas_.begin(), canvas_.end(), uint8_t(0));
        if (!sized_)
            resizeCanvas(0, 0);
    } else if (word == "PRINT") {
        long sets = 0, copies = 1;
        if (f.empty() || f.size() > 2 || !parseInt(f[0], 1, kMaxLabelsPerPrint, sets)
            || (f.size() == 2 && !parseInt(f[1], 1, kMaxLabelsPerPrint, copies)))
            return malformed("expected sets and copies of 1 or more");
        // Each factor is at most 9999, so the product cannot overflow a 64-bit long before this
        // check.
        if (sets * copies > kMaxLabelsPerPrint)
            return malformed("too many labels");
        if (width_ == 0 || height_ == 0)
            return malformed("nothing to print: no SIZE and no BITMAP before it");
        emitCommand(at, raw);
        printLabels(sets, copies);
    } else if (word == "BITMAP") {
        // A line ends here only when its head had fewer than five commas, because the fifth comma
        // starts the bitmap in feed.
        malformed("the line ends inside the head");
    } else {
        fail(at, "unknown command \"" + raw + "\"");
    }
}

bool Decoder::startBitmap()
{
    const uint64_t at = lineStart_;
    // line_ is "BITMAP x,y,wb,h,mode," so far
    const std::vector<std::string> f = splitFields(line_.substr(7, line_.size() - 8));
    long v[5] = {};
    const long high[5] = {kMaxDots, kMaxDots, kMaxWidthBytes, kMaxDots, 255};
    for (int k = 0; k < 5; ++k) {
        if (!parseInt(f[size_t(k)], 0, high[k], v[k])) {
            fail(at, "malformed BITMAP head \"" + line_ + "\"");
            return false;
        }
    }
    // Only modes 0 (raw rows) and 6 (zlib in one Base64 line) are accepted.
    if (v[4] != 0 && v[4] != 6) {
        fail(at, "BITMAP mode " + std::to_string(v[4]) + " is not supported (0 raw, 6 zlib in Base64)");
        return false;
    }
    bx_ = int(v[0]);
    by_ = int(v[1]);
    bwb_ = int(v[2]);
    bh_ = int(v[3]);
    bmode_ = int(v[4]);
    bitmapBytes_ = size_t(bwb_) * size_t(bh_);
    // Its rows may pad the largest label's width to whole bytes, no more.
    if (bwb_ > (maxWidth_ + 7) / 8 || bh_ > maxHeight_) {
        fail(at, "BITMAP of " + std::to_string(bwb_ * 8) + " x " + std::to_string(bh_)
                     + " dots is too large for any label (at most " + std::to_string(maxWidth_) + " x "
                     + std::to_string(maxHeight_) + " dots)");
        return false;
    }
    bitmapHead_ = line_;
    bitmapStart_ = at;
    dataStart_ = pos_;
    bitmapData_.clear();
    base64_.clear();
    if (bmode_ == 0) {
        bitmapData_.reserve(bitmapBytes_);
        state_ = State::BitmapRaw;
        // A zero-size raw bitmap has no data bytes, so it ends at once and goes straight to its
        // line end.
        if (bitmapBytes_ == 0)
            endBitmapData();
    } else {
        const size_t bound = compressBound(uLong(bitmapBytes_));
        // This is the Base64 length of the largest zlib output for this size: 3-byte groups,
        // rounded up, times 4 characters each.
        base64Limit_ = (bound + 2) / 3 * 4;
        state_ = State::BitmapBase64;
    }
    return true;
}

void Decoder::endBitmapData()
{
    if (bmode_ == 0) {
        bitmapSummary_ = bitmapHead_ + "<" + std::to_string(bitmapBytes_) + " bytes>";
        state_ = State::BitmapEnd;
    } else {
        std::vector<uint8_t> zipped;
        size_t bad = 0;
        if (!base64Decode(base64_, zipped, bad))
            return fail(dataStart_ + bad, base64_.size() % 4
                                              ? "BITMAP Base64 data of a length that is not a multiple of 4"
                                              : "bad Base64 character in BITMAP data");
        // The output buffer is exactly the announced size, so inflate cannot write past it.
        bitmapData_.assign(bitmapBytes_, 0);
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            return fail(dataStart_, "zlib cannot start");
        z.next_in = zipped.data();
        z.avail_in = uInt(zipped.size());
        z.next_out = bitmapData_.data();
        z.avail_out = uInt(bitmapData_.size());
        int rc = inflate(&z, Z_FINISH);
        bool tooMuch = false;
        // A full buffer could mean the stream ends exactly there or that it holds more. Inflating
        // into a spare buffer settles it: any output there means too much data.
        if (rc != Z_STREAM_END && z.avail_out == 0) {
            // The buffer is full but the stream goes on: see whether it holds more data.
            uint8_t spare[64];
            z.next_out = spare;
            z.avail_out = sizeof spare;
            const int more = inflate(&z, Z_FINISH);
            tooMuch = z.avail_out < sizeof spare;
            if (!tooMuch)
                rc = more;
        }
        const uLong produced = z.total_out;
        const uInt left = z.avail_in;
        // The message is copied before inflateEnd is called.
        const std::string zmsg = z.msg ? z.msg : "";
        inflateEnd(&z);
        if (tooMuch)
            return fail(dataStart_, "BITMAP zlib data inflate to more than the "
                                        + std::to_string(bitmapBytes_) + " bytes its head announces");
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR)
            return fail(dataStart_,
                        "BITMAP zlib data damaged" + (zmsg.empty() ? std::string() : ": " + zmsg));
        if (rc != Z_STREAM_END || produced != bitmapBytes_)
            return fail(dataStart_, "BITMAP zlib data end after " + std::to_string(produced) + " of "
                                        + std::to_string(bitmapBytes_) + " bytes");
        // avail_in left over after Z_STREAM_END is extra data behind the zlib stream.
        if (left != 0)
            return fail(dataStart_,
                        "BITMAP zlib stream followed by " + std::to_string(left) + " stray bytes");
        bitmapSummary_ = bitmapHead_ + "<Base64 " + std::to_string(base64_.size()) + " chars, zlib "
                         + std::to_string(zipped.size()) + " bytes, " + std::to_string(bitmapBytes_)
                         + " bytes>";
        base64_.clear();
        state_ = State::BitmapEnd;
    }
    // Reached only when there is no error, because every failure above returns first.
    drawBitmap(bitmapData_);
    bitmapData_.clear();
}

void Decoder::drawBitmap(const std::vector<uint8_t>& rows)
{
    // REFERENCE shifts every bitmap. Example: REFERENCE 10,0 and BITMAP 5,... give x0 15.
    const int x0 = refX_ + bx_, y0 = refY_ + by_;
    const int w = bwb_ * 8;
    // Without SIZE the canvas grows to hold the bitmap, but never beyond the
    // largest label, and not at all for a bitmap that lies wholly beyond it.
    if (!sized_ && x0 < maxWidth_ && y0 < maxHeight_)
        resizeCanvas(std::max(width_, std::min(maxWidth_, x0 + w)),
                     std::max(height_, std::min(maxHeight_, y0 + bh_)));
    long clipped = 0;
    for (int r = 0; r < bh_; ++r) {
        const uint8_t* row = rows.data() + size_t(r) * size_t(bwb_);
        const int y = y0 + r;
        for (int c = 0; c < w; ++c) {
            // A clear bit is black, and bits run from the most significant down: the byte 0x7F
            // gives one black dot and then seven white ones.
            const bool black = ((row[c >> 3] >> (7 - (c & 7))) & 1) == 0;
            const int x = x0 + c;
            // Inside the canvas, white dots also overwrite what was there. Outside it, only black
            // dots are counted.
            if (x < width_ && y < height_)
                canvas_[size_t(y) * size_t(width_) + size_t(x)] = black ? 1 : 0;
            else if (black)
                ++clipped;
        }
    }
    std::string text = bitmapSummary_;
    if (clipped)
        text += " (" + std::to_string(clipped) + " black dots outside the label)";
    emitCommand(bitmapStart_, text);
    if (clipped)
        listener_.clipped(bitmapStart_, clipped, width_, height_);
}

void Decoder::resizeCanvas(int width, int height)
{
    if (width == width_ && height == height_)
        return;
    std::vector<uint8_t> next(size_t(width) * size_t(height), 0);
    // The image buffer keeps what it held where the old and new sizes overlap.
    for (int y = 0; y < std::min(height, height_); ++y)
        std::copy_n(canvas_.begin() + long(y) * width_, std::min(width, width_),
                    next.begin() + long(y) * width);
    canvas_.swap(next);
    width_ = width;
    height_ = height;
}

void Decoder::printLabels(long sets, long copies)
{
    Label label;
    label.width = width_;
    label.height = height_;
    label.dots.resize(canvas_.size());
    // DIRECTION 1 prints the canvas turned by 180 degrees; the second value mirrors it.
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            // Example, width 4: mirror_ sends x 0 to sx 3. DIRECTION 1 then flips it back to 0 and
            // takes the row from the bottom.
            int sx = mirror_ ? width_ - 1 - x : x;
            int sy = y;
            if (direction_) {
                sx = width_ - 1 - sx;
                sy = height_ - 1 - y;
            }
            label.dots[size_t(y) * size_t(width_) + size_t(x)] =
                canvas_[size_t(sy) * size_t(width_) + size_t(sx)];
        }
    }
    // Every one of the sets x copies labels is the same Label, sent separately.
    for (long n = 0; n < sets * copies; ++n) {
        ++labels_;
        listener_.label(label);
    }
}

} // namespace tspl
