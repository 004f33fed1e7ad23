#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Finds where the filter's pages begin in a TSPL job as its bytes arrive, in any split.
//
// The filter's job is a head (line feeds from the filter, but any bytes will do), then pages,
// each self-contained from its SIZE line through its PRINT line. A page start is a line
// beginning with "SIZE " outside BITMAP data. BITMAP data are skipped: raw ones (mode 0) by
// their length unseen, Base64 ones (mode 6) up to their line end. A stream that breaks the form
// shows as not intact, and the scanner stops looking. It keeps no more than the start of one
// line, so its memory stays bounded whatever is fed (but for the page starts themselves).
class TsplPageScanner
{
public:
    void feed(const char* data, size_t size);
    // Job offsets (from the first byte fed) of the "SIZE" lines that begin pages, ascending.
    const std::vector<int64_t>& pageStarts() const { return pageStarts_; }
    // False once the stream showed it is not the filter's TSPL (a malformed BITMAP head, a line
    // longer than 4096 bytes outside BITMAP data, a control byte in a page's command line,
    // BITMAP data not followed by a line end, ...); page starts found before stay valid, no
    // later ones are added.
    bool intact() const { return state_ != State::Broken; }
    int64_t bytesFed() const { return pos_; }

private:
    // Lines outside BITMAP data are never longer in the filter's jobs.
    static constexpr size_t kMaxLine = 4096;

    enum class State
    {
        Line,
        Raw,
        Base64,
        DataEnd,   // after BITMAP data: CR or LF
        DataEndLf, // after BITMAP data and CR: LF
        Broken
    };
    // What the current line is, as far as its first bytes tell.
    enum class Kind
    {
        Open,   // too few bytes yet to tell
        Plain,  // any line but a BITMAP head
        Bitmap, // "BITMAP " up to its fifth comma
    };

    const char* scanLine(const char* p, const char* end, int64_t at);
    const char* scanPlain(const char* p, const char* end);
    bool takeByte(char c);
    bool startBitmap();
    void endLine();

    State state_ = State::Line;
    Kind kind_ = Kind::Open;
    int64_t pos_ = 0;             // bytes fed
    size_t lineLength_ = 0;       // bytes of the current line so far, without its LF
    bool carriageReturn_ = false; // its last byte was a CR
    std::string lineHead_;        // its first bytes: a BITMAP head whole, else enough to tell its kind
    int commas_ = 0;              // in a BITMAP head
    uint64_t dataLeft_ = 0;       // raw bytes to skip, or Base64 characters at most
    std::vector<int64_t> pageStarts_;
};

// The offset to resend from after a lost link: the last page start at or before `firstUntaken`
// (the first byte the printer may not have), or 0 when there is none (then the whole job goes
// again).
int64_t resumeOffset(const std::vector<int64_t>& pageStarts, int64_t firstUntaken);
