#include "platform/wifi/SimWifi.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

namespace velwifi
{

namespace
{

using json = nlohmann::json;

QString text(const json& object, const char* key, const QString& fallback = QString())
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

bool load(const QString& file, json& out, QString& error)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("no Wi-Fi device (the simulator folder has no %1)")
                    .arg(QFileInfo(file).fileName());
        return false;
    }
    const QByteArray bytes = f.readAll();
    out = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!out.is_object()) {
        error = QStringLiteral("%1 is not a Wi-Fi description").arg(file);
        return false;
    }
    return true;
}

const json* findNetwork(const json& description, const QString& ssid)
{
    const auto networks = description.find("networks");
    if (networks == description.end() || !networks->is_array())
        return nullptr;
    for (const json& n : *networks) {
        if (n.is_object() && !ssid.isEmpty() && text(n, "ssid") == ssid)
            return &n;
    }
    return nullptr;
}

QString joinedOf(const json& description)
{
    const QString ssid = text(description, "joined");
    return findNetwork(description, ssid) ? ssid : QString();
}

} // namespace

std::unique_ptr<SimWifi> SimWifi::open(const QString& dir, QString& error)
{
    const QFileInfo info(dir);
    if (!info.isDir() || !info.isReadable()) {
        error = QStringLiteral("no Wi-Fi device (simulator folder %1 is not there)").arg(dir);
        return nullptr;
    }
    return std::unique_ptr<SimWifi>(new SimWifi(dir));
}

QString SimWifi::path(const char* name) const
{
    return dir_ + QLatin1Char('/') + QLatin1String(name);
}

void SimWifi::note(const QString& line) const
{
    QFile log(path("wifi-joins.txt"));
    if (log.open(QIODevice::Append))
        log.write(line.toUtf8() + '\n');
}

bool SimWifi::device(QString& name, QString& error)
{
    json d;
    if (!load(path("wifi.json"), d, error))
        return false;
    name = text(d, "device", QStringLiteral("en0"));
    return true;
}

bool SimWifi::networks(QVector<Network>& inRange, QString& current, QString& error)
{
    inRange.clear();
    json d;
    if (!load(path("wifi.json"), d, error))
        return false;
    current = joinedOf(d);
    const auto networks = d.find("networks");
    if (networks == d.end() || !networks->is_array())
        return true;
    for (const json& n : *networks) {
        Network network;
        network.ssid = n.is_object() ? text(n, "ssid") : QString();
        if (network.ssid.isEmpty() || network.ssid == current)
            continue;
        network.channel = 6;
        network.signal = 70;
        network.security = n.contains("password") ? QStringLiteral("WPA2") : QString();
        inRange << network;
    }
    return true;
}

bool SimWifi::current(QString& ssid, QString& error)
{
    json d;
    if (!load(path("wifi.json"), d, error))
        return false;
    ssid = joinedOf(d);
    return true;
}

bool SimWifi::join(const QString& ssid, const QString& password, QString& error)
{
    json d;
    if (!load(path("wifi.json"), d, error))
        return false;
    const json* network = findNetwork(d, ssid);
    if (!network) {
        note(ssid + QStringLiteral(" failed"));
        error = QStringLiteral("Could not find network %1.").arg(ssid);
        return false;
    }
    const bool accepted = !network->contains("password") || text(*network, "password") == password;
    d["joined"] = accepted ? json(ssid.toStdString()) : json(nullptr);

    QSaveFile file(path("wifi.json"));
    const std::string bytes = d.dump(2) + "\n";
    if (!file.open(QIODevice::WriteOnly)
        || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !file.commit()) {
        error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    note(ssid + (accepted ? QStringLiteral(" ok") : QStringLiteral(" failed")));
    if (!accepted) {
        error = QStringLiteral("Failed to join network %1.").arg(ssid);
        return false;
    }
    return true;
}

bool SimWifi::ipInfo(IpInfo& out, QString& error)
{
    out = IpInfo();
    json d;
    if (!load(path("wifi.json"), d, error))
        return false;
    out.hardwareAddress = text(d, "hardware_address").toLower();
    const json* network = findNetwork(d, joinedOf(d));
    if (!network)
        return true; // not joined: no address
    out.address = text(*network, "address", QStringLiteral("127.0.0.1"));
    out.mask = text(*network, "mask", QStringLiteral("255.0.0.0"));
    out.router = text(*network, "router");
    return true;
}

} // namespace velwifi
