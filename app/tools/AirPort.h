#pragma once

#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class ExecProcess;

// One Wi-Fi network in range.
struct WifiDeviceInfo
{
    QString ssid;
    QString address; // no report gives one; always empty
};

using WifiDevicePtr = QSharedPointer<WifiDeviceInfo>;
using WifiDeviceList = QList<WifiDevicePtr>;

Q_DECLARE_METATYPE(WifiDevicePtr)
Q_DECLARE_METATYPE(WifiDeviceList)

// Registers "WifiDeviceList" and "WifiDeviceList&", under which the list crosses threads in
// signals. Safe to call more than once.
void registerWifiDeviceList();

// The platform's own Wi-Fi scan as compact JSON (an array of {"ssid", "bssid", "rssi"}),
// newly allocated with malloc; the caller releases it with free. There is no such scan on
// this platform (networks come from system_profiler): the text is always empty.
char* runWiFiScanAndSerialize();

// The Wi-Fi networks around and the network joined, from system_profiler's JSON report.
// Lives on the thread that made it; Scan and GetCurrentWifiSsid may be called from any
// thread, so the current network name is kept under a lock.
class AirPort : public QObject
{
    Q_OBJECT
public:
    explicit AirPort(QObject* parent = nullptr);
    ~AirPort() override;

    // The network named by the last report, copied under the lock; empty when that report
    // named none (or could not be read).
    QString currentSsid() const;

    // Runs the report on the caller's thread and returns the network it names.
    QString GetCurrentWifiSsid();

    // Fills devices from the report's lines and takes its current network as the new current
    // name (empty when it names none). 0, or -1 when the report has no Wi-Fi section.
    int parseOutput(const QStringList& lines, WifiDeviceList& devices);

    // Runs the airport tool in the background; nothing calls it.
    void AsyncExec(const QStringList& args);

public slots:
    // system_profiler's report in the background; the result arrives through onScanFinish.
    void Scan();

signals:
    void onScanFinish(int exitCode, WifiDeviceList& devices);

private slots:
    void doWifiScan();
    void onExecProcessFinish(int exitCode, QStringList output);

private:
    // parseOutput without touching the current name, which it returns in current.
    static int parseReport(const QStringList& lines, WifiDeviceList& devices, QString& current);
    void setCurrentSsid(const QString& ssid);

    mutable QMutex m_ssidLock;
    QString m_currentSsid;
    QString m_airportTool;
    ExecProcess* m_runner = nullptr;
};
