#include "connect/WifiHelper.h"

#include "app/services/DriverDefine.h"
#include "app/shell/LogCategories.h"

#include <QDebug>
#include <QThread>

WifiHelper::WifiHelper(QObject* parent) : QObject(parent), m_airPort(nullptr), m_networkSetup(nullptr)
{
    connect(this, &WifiHelper::Scan, this, &WifiHelper::scanWifi);
    connect(this, &WifiHelper::ConnectTo, this, &WifiHelper::doConnectTo);
    connect(&m_airPort, &AirPort::onScanFinish, this, &WifiHelper::onScanFinish);
}

QString WifiHelper::CurrentWifi() const
{
    QMutexLocker guard(&m_lock);
    return m_currentWifi;
}

void WifiHelper::scanWifi()
{
    if (m_scanning > 0)
        return;
    m_scanning = 1;
    emit ScanStarted();
    m_airPort.Scan();
}

void WifiHelper::onScanFinish(int, WifiDeviceList& devices)
{
    {
        const QString current = m_airPort.currentSsid();
        QMutexLocker guard(&m_lock);
        m_currentWifi = current;
    }
    for (const WifiDevicePtr& device : devices) {
        if (DriverDefine::IsSuppportModel(device->ssid))
            emit DeviceDiscovered(device->ssid, device->address);
    }
    emit ScanFinshed();
    qCDebug(lcConnect) << "Scan wifi finished.";
    m_scanning = 0;
}

void WifiHelper::doConnectTo(const QString& ssid, const QString& pwd)
{
    qCDebug(lcConnect) << "Wifi connect to" << ssid;
    const QString iface = m_networkSetup.GetWiFiIface();
    m_networkSetup.WifiConnect(iface, ssid, pwd);
    QThread::msleep(static_cast<unsigned long>(int(m_joinSettleMs)));

    const QString current = m_airPort.GetCurrentWifiSsid();
    qCDebug(lcConnect) << "Current ssid:" << current;
    if (current != ssid) {
        qCDebug(lcConnect) << "Wifi connect fail!";
        emit ConnectFailed(ssid);
        return;
    }
    const QString ip = m_networkSetup.GetWifiIpAddress();
    const QString gateway = m_networkSetup.GetWifiGateway();
    qCDebug(lcConnect) << "Wifi connected, Local IP:" << ip << ", Gateway IP:" << gateway;
    if (ip.isEmpty() || gateway.isEmpty()) {
        qCDebug(lcConnect) << "Wifi connect fail!";
        emit ConnectFailed(ssid);
        return;
    }
    emit Connected(ssid, ip, gateway);
}
