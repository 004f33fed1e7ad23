#include "connect/TargetPrinter.h"

#include "app/shell/LogCategories.h"
#include "velpos/StringUtil.h"

#include <QByteArray>
#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const std::string _GET_STA_WIFI = "\nOUT \"STA MAC: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA MAC\")\n"
                                  "OUT \"STA IP: \";GETSETTING$(\"CONFIG\",\"WIFI\",\"STA IP\")\n";
const uint8_t pcmd1[8] = {0x1B, 0x21, 0x65, 0x78, 0x69, 0x74, 0x0D, 0x0A}; // ESC "!exit" CR LF
const uint8_t pcmd2[3] = {0x1B, 0x21, 0x3F};                               // ESC "!?"
const uint8_t reboot[3] = {0x1B, 0x21, 0x52};                              // ESC "!R"

const QString kStaMac = QStringLiteral("STA MAC");
const QString kStaIp = QStringLiteral("STA IP");
const char* const kStatusKeys[] = {"STA MAC: ", "STA IP: "};

// The status reply is whole once both of its lines have arrived with their line ends: a
// printer may send it in several pieces.
bool statusReplyComplete(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* key : kStatusKeys) {
        bool found = false;
        for (size_t at = text.find(key); at != std::string::npos && !found; at = text.find(key, at + 1)) {
            const bool lineStart = at == 0 || (at >= 2 && text.compare(at - 2, 2, "\r\n") == 0);
            found = lineStart && text.find("\r\n", at) != std::string::npos;
        }
        if (!found)
            return false;
    }
    return true;
}

char foldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Marks in hide every byte of bytes that lies in a run of at least MinSecretRun bytes (the whole
// secret when it is shorter) that secret holds too, letter case aside: a printer that echoes
// what it got, whole, in pieces or in capitals, must not put a password into the log.
void markSecretRuns(const QByteArray& bytes, const QByteArray& secret, std::vector<bool>& hide)
{
    const int n = bytes.size();
    const int m = secret.size();
    if (m == 0 || n == 0)
        return;
    const int run = std::min(int(TargetPrinter::MinSecretRun), m);
    // common[j + 1]: length of the common run ending at bytes[i] and secret[j].
    std::vector<int> previous(size_t(m) + 1, 0), common(size_t(m) + 1, 0);
    std::vector<int> longest(size_t(n), 0); // the longest such run ending at each byte
    for (int i = 0; i < n; ++i) {
        const char b = foldCase(bytes[i]);
        for (int j = 0; j < m; ++j) {
            common[size_t(j) + 1] = b == foldCase(secret[j]) ? previous[size_t(j)] + 1 : 0;
            longest[size_t(i)] = std::max(longest[size_t(i)], common[size_t(j) + 1]);
        }
        std::swap(previous, common);
    }
    // A run ending at i covers i and the bytes before it.
    int left = 0;
    for (int i = n - 1; i >= 0; --i) {
        if (longest[size_t(i)] >= run)
            left = std::max(left, longest[size_t(i)]);
        if (left > 0) {
            hide[size_t(i)] = true;
            --left;
        }
    }
}

} // namespace

TargetPrinter::TargetPrinter(QObject* parent) : QObject(parent) {}

TargetPrinter::~TargetPrinter()
{
    Close();
}

bool TargetPrinter::Open(const QString& host)
{
    Close();
    printer.reset(new velpos::Printer());
    const std::string options = m_port == PrinterPortNumber ? "timeout=" + std::to_string(SessionTimeoutMs)
                                                            : "port=" + std::to_string(m_port) + ",timeout="
                                                                  + std::to_string(SessionTimeoutMs);
    const int result = printer->Open(velpos::PORT_TYPE_NET, host.toUtf8().toStdString(), options);
    qCDebug(lcConnect) << "Open printer port" << host << ", result:" << result;
    return result == 0;
}

void TargetPrinter::Close()
{
    if (printer) {
        printer->Close();
        printer.reset();
    }
}

void TargetPrinter::doGetAllConfig()
{
    qCDebug(lcConnect) << "GetAllConfig";
    properties.clear();
    velpos::BaseCommand command;
    command.PutText(_GET_STA_WIFI, false);

    std::vector<uint8_t> reply(ReplySize);
    int result = -1;
    if (printer)
        result = printer->CommandWaitReply(command, reply.data(), ReplySize, uint16_t(m_timing.statusDelayMs),
                                           ReplyTimeoutMs, true, statusReplyComplete);
    if (result < 1) {
        qCDebug(lcConnect) << "GetAllConfig Fail!";
        return;
    }
    // Decoded by its length (a full buffer has no terminating NUL); a NUL inside ends it.
    const auto* bytes = reinterpret_cast<const char*>(reply.data());
    const void* nul = std::memchr(bytes, 0, size_t(result));
    const int length = nul ? int(static_cast<const char*>(nul) - bytes) : result;
    const QString text = QString::fromUtf8(bytes, length);

    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const int at = line.indexOf(QStringLiteral(": "));
        // Printers pad values with blanks; the values are addresses, which hold none.
        if (at >= 2)
            properties[line.left(at)] = line.mid(at + 2).trimmed();
    }
    qCDebug(lcConnect) << "Wifi Sta Address:" << ForLog(properties.value(kStaMac));
}

QByteArray TargetPrinter::masked(QByteArray bytes) const
{
    std::vector<bool> hide(size_t(bytes.size()), false);
    for (const QByteArray* secret : {&m_homePassword, &m_apPassword})
        markSecretRuns(bytes, *secret, hide);
    for (int i = 0; i < bytes.size(); ++i) {
        if (hide[size_t(i)])
            bytes[i] = '*';
    }
    return bytes;
}

QString TargetPrinter::ForLog(const QString& text) const
{
    return QString::fromUtf8(masked(text.toUtf8()));
}

bool TargetPrinter::IsSendableText(const QString& text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

TargetPrinter::ConfigResult TargetPrinter::doConfigWifi(const QString& ssid, const QString& pwd)
{
    if (!printer)
        return ConfigResult::NotSent;
    if (!IsSendableText(ssid) || !IsSendableText(pwd)) {
        qCDebug(lcConnect) << "Config wifi refused: the network name or password holds a double quote or a "
                    "control character";
        return ConfigResult::Refused;
    }
    m_homePassword = pwd.toUtf8();
    // One pass, so that a "%1" or "%2" inside the name or password stays as it is.
    const QString settings =
        QStringLiteral("WIFI CONNECTION \"%1\", \"%2\"\r\nWIFI RESET\r\n").arg(ssid, pwd);

    std::vector<uint8_t> reply(ReplySize);
    const auto delay = uint16_t(m_timing.configDelayMs);
    velpos::BaseCommand command;
    command.Put(pcmd1, sizeof pcmd1).Put(pcmd2, sizeof pcmd2).Put(pcmd1, sizeof pcmd1);
    printer->CommandWaitReply(command, reply.data(), ReplySize, delay, 1000, true);

    command.PutText(settings.toUtf8().toStdString(), false);
    command.Put(pcmd1, sizeof pcmd1).Put(reboot, sizeof reboot);
    const int result2 = printer->CommandWaitReply(command, reply.data(), ReplySize, delay, 1000, true);
    // A command is emptied only once it has gone out.
    const bool sent = command.Dump().empty();
    if (result2 > 0) {
        const QByteArray shown = masked(QByteArray(reinterpret_cast<const char*>(reply.data()), result2));
        qCDebug(lcConnect) << "result2:" << velpos::HexDump(shown.constData(), size_t(shown.size()), 16, false).c_str();
    }
    return sent ? ConfigResult::Sent : ConfigResult::NotSent;
}

QString TargetPrinter::WifiStaAddress() const
{
    return StationMac(properties.value(kStaMac));
}

QString TargetPrinter::StationMac(const QString& text)
{
    // 12 digits, or six pairs with one separator throughout: 12 + 5 characters.
    const bool separated = text.size() == 17;
    if (text.size() != 12 && !separated)
        return QString();
    const QChar separator = separated ? text.at(2) : QChar();
    if (separated && separator != QLatin1Char(':') && separator != QLatin1Char('-'))
        return QString();
    QStringList pairs;
    const int step = separated ? 3 : 2;
    for (int at = 0; at < text.size(); at += step) {
        const QString pair = text.mid(at, 2);
        for (const QChar c : pair) {
            if (c.unicode() >= 0x80 || velpos::Hex2Dec(c.toLatin1()) < 0)
                return QString();
        }
        if (separated && at + 2 < text.size() && text.at(at + 2) != separator)
            return QString();
        pairs << pair;
    }
    return pairs.join(QLatin1Char(':'));
}

QString TargetPrinter::StationAddress(const QString& text, bool allowLoopback,
                                      const QHostAddress& subnetBroadcast)
{
    // Four decimal octets only: inet_aton (and so QHostAddress) also takes hex, octal and fewer
    // parts, which would reach the queue's address as written.
    const QStringList octets = text.split(QLatin1Char('.'));
    if (octets.size() != 4)
        return QString();
    quint32 value = 0;
    for (const QString& octet : octets) {
        if (octet.isEmpty() || octet.size() > 3 || (octet.size() > 1 && octet.at(0) == QLatin1Char('0')))
            return QString();
        int number = 0;
        for (const QChar c : octet) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return QString();
            number = number * 10 + (c.unicode() - '0');
        }
        if (number > 255)
            return QString();
        value = (value << 8) | quint32(number);
    }
    const QHostAddress address(value);
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::Broadcast)
        || address.isMulticast() || (address.isLoopback() && !allowLoopback)
        || (!subnetBroadcast.isNull() && address == subnetBroadcast))
        return QString();
    return address.toString();
}

QString TargetPrinter::WifiStaIP() const
{
    return properties.value(kStaIp);
}

QString TargetPrinter::Property(const QString& key) const
{
    return properties.value(key);
}
