#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

// Stores each "key: value" line of lines in table: the text before the first colon and the
// text up to the next colon, both trimmed; an existing key is overwritten.
void GetKeyValues(const QStringList& lines, QHash<QString, QString>& table);

// The Wi-Fi device, joining a network and the Wi-Fi service's address and router, through
// the networksetup tool. Every call runs the tool synchronously on the caller's thread; the
// object is used from one thread only.
class NetworkSetup : public QObject
{
    Q_OBJECT
public:
    explicit NetworkSetup(QObject* parent = nullptr);

    // The Wi-Fi device name (such as en0), or empty; remembered once found.
    QString GetWiFiIface();
    // Adds the Wi-Fi service's information and its current network to the table.
    void getWifiInfo();
    // "IP address", "Router" and "Current Wi-Fi Network" of the table, refreshed first when
    // the table is empty (GetCurrentWifiSsid always refreshes).
    QString GetWifiIpAddress();
    QString GetWifiGateway();
    QString GetCurrentWifiSsid();
    // Joins ssid on iface; the password stays out of the log. Blocks until the tool has
    // ended; always 0 (whether it worked shows in the address and router read afterwards).
    int WifiConnect(const QString& iface, const QString& ssid, const QString& password);

private:
    QString m_tool;
    QString m_iface;
    QHash<QString, QString> m_info;
};
