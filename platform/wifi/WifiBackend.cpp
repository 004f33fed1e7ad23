#include "platform/wifi/WifiBackend.h"

#include "platform/wifi/NmcliWifi.h"
#include "platform/wifi/SimWifi.h"
#include "platform/simfolder/SimFolder.h"

namespace velwifi
{

std::unique_ptr<Backend> openBackend(QString& error)
{
    const QString simDir = velsim::wifiFolder();
    if (!simDir.isEmpty())
        return SimWifi::open(simDir, error);
    return NmcliWifi::open(error);
}

QString printableSsid(const QString& ssid)
{
    QString clean = ssid;
    for (QChar& c : clean) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return clean;
}

QString maskOfPrefix(int prefix)
{
    if (prefix < 0 || prefix > 32)
        return QString();
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return QStringLiteral("%1.%2.%3.%4")
        .arg(mask >> 24)
        .arg((mask >> 16) & 0xFF)
        .arg((mask >> 8) & 0xFF)
        .arg(mask & 0xFF);
}

} // namespace velwifi
