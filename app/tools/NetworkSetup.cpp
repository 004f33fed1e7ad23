#include "app/tools/NetworkSetup.h"

#include "app/services/ExecProcess.h"
#include "app/shell/LogCategories.h"

#include <QDebug>

namespace
{

const QString kPortMarker = QStringLiteral("Hardware Port: Wi-Fi,");
const QString kDeviceMarker = QStringLiteral("Device:");

} // namespace

void GetKeyValues(const QStringList& lines, QHash<QString, QString>& table)
{
    for (const QString& line : lines) {
        const QStringList parts = line.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.size() >= 2)
            table[parts.at(0).trimmed()] = parts.at(1).trimmed();
    }
}

NetworkSetup::NetworkSetup(QObject* parent) : QObject(parent), m_tool(QStringLiteral("networksetup")) {}

QString NetworkSetup::GetWiFiIface()
{
    if (!m_iface.isEmpty())
        return m_iface;
    ExecProcess runner(nullptr);
    QStringList output;
    runner.SyncExec(m_tool, {QStringLiteral("-listnetworkserviceorder")}, output);
    // "(Hardware Port: Wi-Fi, Device: en0)": the device is what follows "Device: ".
    QString iface;
    for (const QString& line : output) {
        const int device = line.indexOf(kDeviceMarker);
        if (line.indexOf(kPortMarker) > 0 && device > 0) {
            iface = line.mid(device + kDeviceMarker.size() + 1);
            iface.remove(QLatin1Char(')'));
        }
    }
    if (!iface.isEmpty())
        m_iface = iface;
    return iface;
}

void NetworkSetup::getWifiInfo()
{
    ExecProcess runner(nullptr);
    QStringList output;
    runner.SyncExec(m_tool, {QStringLiteral("-getinfo"), QStringLiteral("Wi-Fi")}, output);
    GetKeyValues(output, m_info);
    const QString iface = GetWiFiIface();
    qCDebug(lcTools) << "Wifi interface:" << iface;
    output.clear();
    runner.SyncExec(m_tool, {QStringLiteral("-getairportnetwork"), iface}, output);
    GetKeyValues(output, m_info);
}

QString NetworkSetup::GetWifiIpAddress()
{
    if (m_info.isEmpty())
        getWifiInfo();
    return m_info[QStringLiteral("IP address")];
}

QString NetworkSetup::GetWifiGateway()
{
    if (m_info.isEmpty())
        getWifiInfo();
    return m_info[QStringLiteral("Router")];
}

QString NetworkSetup::GetCurrentWifiSsid()
{
    getWifiInfo();
    return m_info[QStringLiteral("Current Wi-Fi Network")];
}

int NetworkSetup::WifiConnect(const QString& iface, const QString& ssid, const QString& password)
{
    m_info.clear();
    ExecProcess runner(nullptr);
    QStringList output;
    runner.SyncExec(m_tool, {QStringLiteral("-setairportnetwork"), iface, ssid, password}, output, true);
    return 0;
}
