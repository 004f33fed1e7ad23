// NetworkManager as a Wi-Fi backend, through nmcli's terse output (-t): fields separated by
// ':', a ':' or '\' inside a value escaped with '\'. The nmcli runs:
//   nmcli -t -f DEVICE,TYPE device status
//   nmcli -t -f IN-USE,SSID,CHAN,SIGNAL,SECURITY device wifi list ifname DEV [--rescan no]
//   nmcli [--ask] --wait 25 device wifi connect SSID ifname DEV
//       with a password: --ask, and the password as one line on nmcli's standard input
//   nmcli -t -f GENERAL.HWADDR,IP4.ADDRESS,IP4.GATEWAY device show DEV
// The first device of type "wifi" is the Wi-Fi device. A join waits at most 25 s, below the
// program's 30 s limit for a tool run.
#pragma once

#include "platform/wifi/WifiBackend.h"

#include <QStringList>

namespace velwifi
{

// The fields of one line of nmcli's terse output, unescaped.
QStringList splitTerse(const QString& line);

class NmcliWifi : public Backend
{
public:
    static std::unique_ptr<NmcliWifi> open(QString& error);

    bool device(QString& name, QString& error) override;
    bool networks(QVector<Network>& inRange, QString& current, QString& error) override;
    bool current(QString& ssid, QString& error) override;
    bool join(const QString& ssid, const QString& password, QString& error) override;
    bool ipInfo(IpInfo& out, QString& error) override;

private:
    NmcliWifi() = default;
    // Runs nmcli with args, input on its standard input; its standard output in out. secret is
    // kept out of error.
    bool run(const QStringList& args, QString& out, QString& error, const QString& secret = QString(),
             int timeoutMs = 20000, const QByteArray& input = QByteArray());
    bool list(bool rescan, QVector<Network>& inRange, QString& current, QString& error);

    QString device_;
};

} // namespace velwifi
