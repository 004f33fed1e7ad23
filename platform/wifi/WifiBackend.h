// The Wi-Fi state that the networksetup and system_profiler stand-ins report, and the two
// places that know it: NetworkManager through its command-line client nmcli (a real Wi-Fi
// device), or the printer simulator's folder when VEL_WIFI_SIM_DIR is set (SimWifi.h). Both
// tools pick the backend through openBackend(), so they always agree.
#pragma once

#include <QString>
#include <QVector>

#include <memory>

namespace velwifi
{

struct Network
{
    QString ssid;     // never empty
    int channel = 0;  // 0 when unknown
    int signal = 0;   // 0 to 100
    QString security; // as nmcli names it ("WPA2", "WPA1 WPA2", ""); empty for an open network
};

struct IpInfo
{
    QString address;         // IPv4, dotted; empty when the device has none
    QString mask;            // dotted
    QString router;          // empty when there is none
    QString hardwareAddress; // aa:bb:cc:dd:ee:ff, lower case; may be empty
};

// Every failing call leaves one line in error, without the tool's name and never with a
// password.
class Backend
{
public:
    virtual ~Backend() = default;

    // The Wi-Fi device's name; false when there is none.
    virtual bool device(QString& name, QString& error) = 0;
    // The networks in range, each name once, without the one joined, which goes to current
    // (empty when none is joined).
    virtual bool networks(QVector<Network>& inRange, QString& current, QString& error) = 0;
    // The network joined now, without scanning; empty when none.
    virtual bool current(QString& ssid, QString& error) = 0;
    // Joins ssid with password (empty for an open network); false when it did not work.
    virtual bool join(const QString& ssid, const QString& password, QString& error) = 0;
    virtual bool ipInfo(IpInfo& out, QString& error) = 0;
};

// The simulator's folder when VEL_WIFI_SIM_DIR is set (it wins), else NetworkManager; null
// with the reason when the chosen one cannot be used.
std::unique_ptr<Backend> openBackend(QString& error);

// A network name fit for one line of a report: control characters become blanks.
QString printableSsid(const QString& ssid);

// "255.255.255.0" for 24; empty outside 0 to 32.
QString maskOfPrefix(int prefix);

} // namespace velwifi
