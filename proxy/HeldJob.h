// One print job a bridge is responsible for, from the moment its sender handed it over until
// the printer has taken its last byte. After a lost link the job goes again from the start of
// the first page the printer may not have whole: the filter's pages are self-contained, each
// from its SIZE line through its PRINT line, and the job's head (the bytes before its first
// page) goes first. A stream that is not the filter's goes again from its first byte.
#pragma once

#include "proxy/TsplPages.h"

#include <QByteArray>
#include <QString>

class HeldJob
{
public:
    // What a job may hold in memory. Past it the bridge stops reading the sender until the
    // printer takes more; a stream without pages to resume from then lets go of bytes the
    // printer has taken, and resumes from the oldest byte it still holds.
    static constexpr qint64 MemoryLimit = 64ll * 1024 * 1024;
    // Bytes let go that way leave the buffer once there are this many: moving the rest of
    // the buffer forward for every few bytes the printer takes kept the GUI thread busy.
    static constexpr qint64 CompactBytes = 1024 * 1024;

    explicit HeldJob(QString origin);

    QString origin() const { return m_origin; }

    // The sender's next bytes.
    void append(const char* data, qint64 size);
    void append(const QByteArray& data) { append(data.constData(), data.size()); }
    // The sender has handed over its last byte.
    void setComplete() { m_complete = true; }
    bool complete() const { return m_complete; }
    qint64 received() const { return m_received; }
    // Bytes kept in memory (those let go past the bound and not yet out of the buffer left out).
    qint64 held() const { return qint64(m_data.size()) - (m_base - m_dataFrom) + m_head.size(); }
    bool full() const { return held() >= MemoryLimit; }

    // The current link's delivery: the bytes to write next (at most max; none while the
    // sender has not sent them yet), and what was written and what the printer took of it.
    // The bytes are the job's own, not a copy: valid until the job next changes.
    struct Bytes
    {
        const char* data = nullptr;
        qint64 size = 0;
    };
    Bytes next(qint64 max) const;
    void wrote(qint64 bytes) { m_written += bytes; }
    qint64 written() const { return m_written; }
    // The printer has taken the first linkBytes of this link's delivery.
    void taken(qint64 linkBytes);
    qint64 takenOnLink() const { return m_taken; }
    // Every byte of the job is at the printer.
    bool delivered() const { return m_complete && m_taken >= deliveryLength(); }

    // The link is gone: the next link gets the job again from its resume point.
    void linkLost();
    // The job offset the next delivery would start from: the first page the printer may not
    // have whole, 0 when there is none.
    qint64 resumePoint() const;
    // Job offset of the current delivery's first byte after the head.
    qint64 deliveryStart() const { return m_from; }
    // What a fresh link would need, as one stream: the head and the job from its resume
    // point (for the spool, when the program ends before the printer had it all).
    QByteArray remainder() const;

    int pageCount() const { return int(m_pages.pageStarts().size()); }

    // Bookkeeping of its owner: the CUPS job it came from, its spool file.
    int cupsJobId = 0;
    QString spoolPath;

private:
    qint64 headLength() const { return m_sendHead ? m_head.size() : 0; }
    qint64 deliveryLength() const { return headLength() + m_received - m_from; }
    void trim();
    // The buffer starts at job offset from (at least m_base) from now on.
    void cutFront(qint64 from);

    QString m_origin;
    TsplPageScanner m_pages;
    bool m_headKnown = false;
    QByteArray m_head;    // the bytes before the first page, once a page was seen
    QByteArray m_data;    // the job from offset m_dataFrom to m_received
    qint64 m_dataFrom = 0;
    qint64 m_base = 0;    // the oldest byte held (at least m_dataFrom)
    qint64 m_received = 0;
    bool m_complete = false;
    qint64 m_confirmed = 0; // first job byte the printer may not have
    // The current delivery: the head when m_sendHead, then the job from m_from.
    qint64 m_from = 0;
    bool m_sendHead = false;
    qint64 m_written = 0;
    qint64 m_taken = 0;
};
