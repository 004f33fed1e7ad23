// SPAirPortDataType as macOS's "system_profiler -json" writes it, which the program reads for
// the networks in range and the network joined:
//   {
//     "SPAirPortDataType" : [
//       {
//         "spairport_airport_interfaces" : [
//           {
//             "_name" : "wlan0",
//             "spairport_airport_other_local_wireless_networks" : [
//               { "_name" : "LV-730QF-A1B2C3", "spairport_network_channel" : "6", ... }
//             ],
//             "spairport_current_network_information" : { "_name" : "Home", ... },
//             "spairport_status_information" : "spairport_status_connected"
//           }
//         ]
//       }
//     ]
//   }
// The joined network is left out of the other networks, as on macOS; the list of other
// networks is there (perhaps empty) whenever there is a Wi-Fi device, and without one the
// interface list is empty.
#include "platform/macos-tools/system_profiler/Reports.h"

#include "platform/wifi/WifiBackend.h"

#include <nlohmann/json.hpp>

namespace sp
{

namespace
{

using json = nlohmann::json;

std::string security(const QString& nm)
{
    if (nm.isEmpty())
        return "spairport_security_mode_none";
    if (nm.contains(QLatin1String("WPA3")))
        return "spairport_security_mode_wpa3_personal";
    if (nm.contains(QLatin1String("WPA2")))
        return "spairport_security_mode_wpa2_personal";
    if (nm.contains(QLatin1String("WPA")))
        return "spairport_security_mode_wpa_personal";
    if (nm.contains(QLatin1String("WEP")))
        return "spairport_security_mode_wep";
    return "spairport_security_mode_unknown";
}

json network(const velwifi::Network& n)
{
    json j = json::object();
    j["_name"] = n.ssid.toStdString();
    if (n.channel > 0)
        j["spairport_network_channel"] = std::to_string(n.channel);
    j["spairport_network_type"] = "spairport_network_type_station";
    j["spairport_security_mode"] = security(n.security);
    // NetworkManager gives a quality of 0 to 100; macOS the level in dBm.
    j["spairport_signal_noise"] = std::to_string(n.signal / 2 - 100) + " dBm / -95 dBm";
    return j;
}

} // namespace

bool airPortReport(bool json_, QByteArray& out, QString& error)
{
    if (!json_) {
        error = QStringLiteral("SPAirPortDataType is reported with -json only");
        return false;
    }
    const std::unique_ptr<velwifi::Backend> backend = velwifi::openBackend(error);
    if (!backend)
        return false;

    json interfaces = json::array();
    QString device;
    QString noDevice;
    if (backend->device(device, noDevice)) {
        QVector<velwifi::Network> inRange;
        QString current;
        if (!backend->networks(inRange, current, error))
            return false;
        json iface = json::object();
        iface["_name"] = device.toStdString();
        json others = json::array();
        for (const velwifi::Network& n : inRange)
            others.push_back(network(n));
        iface["spairport_airport_other_local_wireless_networks"] = others;
        if (!current.isEmpty()) {
            json joined = json::object();
            joined["_name"] = current.toStdString();
            joined["spairport_network_type"] = "spairport_network_type_station";
            iface["spairport_current_network_information"] = joined;
        }
        iface["spairport_status_information"] =
            current.isEmpty() ? "spairport_status_disconnected" : "spairport_status_connected";
        interfaces.push_back(iface);
    }
    json element = json::object();
    element["spairport_airport_interfaces"] = interfaces;
    json root = json::object();
    root["SPAirPortDataType"] = json::array({element});
    out = QByteArray::fromStdString(root.dump(2) + "\n");
    return true;
}

} // namespace sp
