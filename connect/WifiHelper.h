#pragma once

#include "app/tools/AirPort.h"
#include "app/tools/NetworkSetup.h"

#include <QAtomicInt>
#include <QMutex>
#include <QObject>
#include <QString>

// The Wi-Fi side of the installer's Wi-Fi road, on a worker thread: lists the printers' own
// access points (networks named after a supported model), remembers the network the computer
// was on when the scan ran, and joins a network. Requests are its own signals Scan and
// ConnectTo; results come back as signals. The tool wrappers are members without a parent, so
// they stay on the thread that made this object.
class WifiHelper : public QObject
{
    Q_OBJECT
public:
    // Pause between the join command and the check of the network joined.
    static constexpr int JoinSettleMs = 1000;

    explicit WifiHelper(QObject* parent = nullptr);

    // The network the computer was on when the last scan finished; any thread.
    QString CurrentWifi() const;

    // Seam for tests: the pause after the join command (JoinSettleMs by default).
    void setJoinSettleMs(int ms) { m_joinSettleMs = ms; }

signals:
    void Scan();
    void ScanStarted();
    void DeviceDiscovered(QString wifiName, QString wifiAddress);
    void ScanFinshed();
    void ConnectTo(QString ssid, QString pwd);
    // The join worked: the computer is on ssid with an address and a router.
    void Connected(QString ssid, QString localIp, QString gatewayIp);
    // The join did not work: another (or no) network afterwards, or no address or router.
    void ConnectFailed(QString ssid);

private slots:
    void scanWifi();
    void doConnectTo(const QString& ssid, const QString& pwd);
    void onScanFinish(int exitCode, WifiDeviceList& devices);

private:
    mutable QMutex m_lock; // guards m_currentWifi
    QString m_currentWifi;
    QAtomicInt m_scanning;
    AirPort m_airPort;
    NetworkSetup m_networkSetup;
    QAtomicInt m_joinSettleMs = JoinSettleMs;
};
