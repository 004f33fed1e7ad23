// The printer simulator's folder as a Wi-Fi backend: $VEL_WIFI_SIM_DIR/wifi.json describes
// the computer's Wi-Fi, which the test or demo writes beside the simulated printers:
//   {
//     "device": "en0",                          (optional, "en0")
//     "hardware_address": "02:00:00:00:00:01",  (optional)
//     "networks": [
//       {"ssid": "Home", "password": "home pass", "router": "127.0.0.1"},
//       {"ssid": "LV-730QF-A1B2C3", "password": "50918276", "router": "127.0.0.41",
//        "address": "127.0.0.1", "mask": "255.0.0.0"}
//     ],
//     "joined": "Home"                          (null or absent: no network joined)
//   }
// Every listed network is in range. A network's "address" (127.0.0.1) and "mask"
// (255.0.0.0) are the computer's while it is joined, its "router" (none when absent) the
// gateway; the router of a printer's access point is the simulated printer's 127.0.0.x
// address, so joining it makes the printer reachable as the gateway, as with a real printer.
// A join with the network's "password" (any password when it has none) makes it "joined";
// a wrong password leaves no network joined, as a real failed join does; an unknown network
// changes nothing. The description is rewritten whole (temporary file and rename), and every
// join attempt appends "SSID ok" or "SSID failed" to wifi-joins.txt beside it.
#pragma once

#include "platform/wifi/WifiBackend.h"

namespace velwifi
{

class SimWifi : public Backend
{
public:
    // Null with the reason when dir is not a readable folder.
    static std::unique_ptr<SimWifi> open(const QString& dir, QString& error);

    bool device(QString& name, QString& error) override;
    bool networks(QVector<Network>& inRange, QString& current, QString& error) override;
    bool current(QString& ssid, QString& error) override;
    bool join(const QString& ssid, const QString& password, QString& error) override;
    bool ipInfo(IpInfo& out, QString& error) override;

private:
    explicit SimWifi(const QString& dir) : dir_(dir) {}
    QString path(const char* name) const;
    void note(const QString& line) const;

    QString dir_;
};

} // namespace velwifi
