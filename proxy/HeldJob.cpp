#include "proxy/HeldJob.h"

#include <algorithm>

HeldJob::HeldJob(QString origin) : m_origin(std::move(origin)) {}

void HeldJob::append(const char* data, qint64 size)
{
    if (size <= 0)
        return;
    m_pages.feed(data, size_t(size));
    m_data.append(data, int(size));
    m_received += size;
    if (!m_headKnown && !m_pages.pageStarts().empty()) {
        // Nothing was let go before the first page was known: the head is all there.
        m_head = m_data.mid(int(m_base - m_dataFrom), int(m_pages.pageStarts().front()));
        m_headKnown = true;
    }
    trim();
}

HeldJob::Bytes HeldJob::next(qint64 max) const
{
    if (max <= 0)
        return {};
    if (m_written < headLength())
        return {m_head.constData() + m_written, std::min(max, headLength() - m_written)};
    const qint64 at = m_from + (m_written - headLength());
    const qint64 count = std::min(max, m_received - at);
    if (count <= 0)
        return {};
    return {m_data.constData() + (at - m_dataFrom), count};
}

void HeldJob::taken(qint64 linkBytes)
{
    m_taken = std::max(m_taken, std::min(linkBytes, m_written));
    if (m_taken > headLength())
        m_confirmed = std::max(m_confirmed, m_from + m_taken - headLength());
    trim();
}

qint64 HeldJob::resumePoint() const
{
    // Page starts count only while the stream reads as the filter's: a stream that only
    // seemed to be goes again from its first byte held.
    static const std::vector<int64_t> none;
    const std::vector<int64_t>& pages = m_pages.intact() ? m_pages.pageStarts() : none;
    return std::max<qint64>(resumeOffset(pages, m_confirmed), m_base);
}

void HeldJob::linkLost()
{
    m_from = resumePoint();
    m_sendHead = m_from > 0 && m_headKnown;
    m_written = 0;
    m_taken = 0;
}

QByteArray HeldJob::remainder() const
{
    const qint64 from = resumePoint();
    QByteArray rest = from > 0 && m_headKnown ? m_head : QByteArray();
    rest += m_data.mid(int(from - m_dataFrom));
    return rest;
}

// Lets go of the pages the printer has whole. The front of the buffer is cut only once it is
// half of it, so that a job of many pages is not copied once per page.
void HeldJob::trim()
{
    // Never past the byte being written: a resumed page is sent again from its start.
    qint64 keepFrom = resumePoint();
    if (full() && keepFrom <= m_base) {
        // Nothing to resume from within the bound: what the printer has taken goes.
        keepFrom = std::min(m_confirmed, m_from + std::max<qint64>(m_taken - headLength(), 0));
        if (keepFrom > m_base)
            m_base = keepFrom;
        if (m_base - m_dataFrom >= CompactBytes)
            cutFront(m_base);
        return;
    }
    // Half of what the job holds; bytes let go already past the bound do not count.
    const qint64 cut = keepFrom - m_base;
    if (cut > 0 && cut * 2 >= qint64(m_data.size()) - (m_base - m_dataFrom))
        cutFront(keepFrom);
}

void HeldJob::cutFront(qint64 from)
{
    m_data.remove(0, int(from - m_dataFrom));
    m_dataFrom = from;
    m_base = from;
}
