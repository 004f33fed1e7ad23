#include "proxy/TsplPages.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace
{

constexpr char kSize[] = "SIZE ";
constexpr char kBitmap[] = "BITMAP ";
constexpr size_t kBitmapLength = sizeof kBitmap - 1;

// The largest BITMAP a printer takes: 32768 dots each way.
constexpr long kMaxDots = 32768;
constexpr long kMaxWidthBytes = kMaxDots / 8;

bool beginsWord(const std::string& head, std::string_view word)
{
    return word.substr(0, head.size()) == head;
}

bool commandByte(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || c == '\t';
}

// The Base64 characters that zlib data of a bitmap of n bytes may take. zlib's compressBound is
// n + n/4096 + n/16384 + n/2^25 + 13; this is a little above it, whatever zlib the filter has.
uint64_t base64Limit(uint64_t n)
{
    const uint64_t zipped = n + n / 1024 + 64;
    return (zipped + 2) / 3 * 4;
}

// A BITMAP field: blanks around up to ten digits, at most high.
bool parseField(const std::string& text, size_t begin, size_t end, long high, long& value)
{
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    if (begin == end || end - begin > 10)
        return false;
    long v = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    value = v;
    return v <= high;
}

} // namespace

void TsplPageScanner::feed(const char* data, size_t size)
{
    const char* p = data;
    const char* const end = data + size;
    const int64_t base = pos_;
    pos_ += int64_t(size);
    while (p < end && state_ != State::Broken) {
        switch (state_) {
        case State::Line:
            p = scanLine(p, end, base + (p - data));
            break;
        case State::Raw: {
            const uint64_t n = std::min(dataLeft_, uint64_t(end - p));
            p += n;
            dataLeft_ -= n;
            if (dataLeft_ == 0)
                state_ = State::DataEnd;
            break;
        }
        case State::Base64: {
            // The data end at the first CR or LF.
            const void* lf = std::memchr(p, '\n', size_t(end - p));
            const char* stop = static_cast<const char*>(lf ? lf : end);
            if (const void* cr = std::memchr(p, '\r', size_t(stop - p)))
                stop = static_cast<const char*>(cr);
            const uint64_t n = uint64_t(stop - p);
            if (n > dataLeft_) {
                state_ = State::Broken;
                break;
            }
            dataLeft_ -= n;
            p = stop;
            if (p < end)
                state_ = State::DataEnd;
            break;
        }
        case State::DataEnd:
        case State::DataEndLf:
            if (*p == '\r' && state_ == State::DataEnd) {
                state_ = State::DataEndLf;
            } else if (*p == '\n') {
                state_ = State::Line;
            } else {
                state_ = State::Broken;
                break;
            }
            ++p;
            break;
        case State::Broken:
            break;
        }
    }
}

// Takes the bytes of a line up to its kind being known, a BITMAP head to its fifth comma;
// at = the job offset of p.
const char* TsplPageScanner::scanLine(const char* p, const char* end, int64_t at)
{
    const char* const begin = p;
    while (p < end) {
        if (kind_ == Kind::Plain)
            return scanPlain(p, end);
        const char c = *p++;
        if (c == '\n') {
            if (kind_ == Kind::Bitmap) {
                state_ = State::Broken; // a BITMAP head never ends its line
                return end;
            }
            endLine();
            return p;
        }
        if (!takeByte(c))
            return end;
        lineHead_ += c;
        if (kind_ == Kind::Open) {
            if (lineHead_ == kSize) {
                pageStarts_.push_back(at + (p - begin) - int64_t(lineLength_));
                kind_ = Kind::Plain;
            } else if (lineHead_ == kBitmap) {
                kind_ = Kind::Bitmap;
            } else if (!beginsWord(lineHead_, kSize) && !beginsWord(lineHead_, kBitmap)) {
                kind_ = Kind::Plain;
            }
        } else if (c == ',' && ++commas_ == 5) {
            if (!startBitmap())
                state_ = State::Broken;
            return p;
        }
    }
    return p;
}

// The rest of a line that is no BITMAP head, through its LF.
const char* TsplPageScanner::scanPlain(const char* p, const char* end)
{
    // The head before the first page may hold anything; the pages hold command lines only.
    if (pageStarts_.empty()) {
        const void* lf = std::memchr(p, '\n', size_t(end - p));
        const char* stop = static_cast<const char*>(lf ? lf : end);
        lineLength_ += size_t(stop - p);
        if (lineLength_ > kMaxLine) {
            state_ = State::Broken;
            return end;
        }
        if (!lf)
            return end;
        endLine();
        return stop + 1;
    }
    for (; p < end; ++p) {
        if (*p == '\n') {
            endLine();
            return p + 1;
        }
        if (!takeByte(*p))
            return end;
    }
    return end;
}

// Counts a byte of the current line (not its LF); false, and the stream broken, when no
// command line of the filter holds it there.
bool TsplPageScanner::takeByte(char c)
{
    const bool strict = kind_ == Kind::Bitmap || !pageStarts_.empty();
    // One CR may end a line, before its LF.
    if (++lineLength_ > kMaxLine || (strict && (carriageReturn_ || (c != '\r' && !commandByte(c))))) {
        state_ = State::Broken;
        return false;
    }
    carriageReturn_ = c == '\r';
    return true;
}

// The head in lineHead_ is "BITMAP x,y,widthBytes,height,mode,"; its data follow.
bool TsplPageScanner::startBitmap()
{
    long fields[5] = {};
    const long high[5] = {kMaxDots, kMaxDots, kMaxWidthBytes, kMaxDots, 6};
    size_t from = kBitmapLength;
    for (int k = 0; k < 5; ++k) {
        const size_t comma = lineHead_.find(',', from);
        if (!parseField(lineHead_, from, comma, high[k], fields[k]))
            return false;
        from = comma + 1;
    }
    const uint64_t bytes = uint64_t(fields[2]) * uint64_t(fields[3]);
    if (fields[4] == 0) {
        dataLeft_ = bytes;
        state_ = bytes ? State::Raw : State::DataEnd;
    } else if (fields[4] == 6) {
        dataLeft_ = base64Limit(bytes);
        state_ = State::Base64;
    } else {
        return false;
    }
    // Past the data and their line end, a new line begins.
    endLine();
    return true;
}

void TsplPageScanner::endLine()
{
    kind_ = Kind::Open;
    lineLength_ = 0;
    carriageReturn_ = false;
    lineHead_.clear();
    commas_ = 0;
}

int64_t resumeOffset(const std::vector<int64_t>& pageStarts, int64_t firstUntaken)
{
    const auto after = std::upper_bound(pageStarts.begin(), pageStarts.end(), firstUntaken);
    return after == pageStarts.begin() ? 0 : *(after - 1);
}
