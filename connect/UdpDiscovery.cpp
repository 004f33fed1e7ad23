#include "connect/UdpDiscovery.h"

#include "app/shell/LogCategories.h"
#include "velpos/IPAddress.h"

#include <QByteArray>
#include <QDebug>
#include <QNetworkDatagram>

#include <cstring>

namespace
{

const char DISCOVER_SEND_DATA[32] = {
    0x00,       0x20,       0x00,       0x01,       0x00,       0x01,       0x08, 0x00, 0x00, 0x02, 0x00,
    0x00,       0x00,       0x06,       0x00,       0x00,       0x01,       0x00, 0x00, 0x00, 0x00, 0x00,
    char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), 0x00, 0x00, 0x00, 0x00};
constexpr int kHeaderSize = 8;
constexpr int kMacOffset = 22;
constexpr int kIpOffset = 44;
constexpr int kModelOffset = 52;
constexpr uint32_t kAssumedMask = 0xFFFFFF00; // 255.255.255.0, for the log only

} // namespace

PrinterDiscover::PrinterDiscover(QObject* parent) : QObject(parent)
{
    connect(&udpSocket, &QUdpSocket::readyRead, this, &PrinterDiscover::processPendingDatagrams);
    connect(&timer, &QTimer::timeout, this, &PrinterDiscover::discover);
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, &PrinterDiscover::onSearchLimit);
}

bool PrinterDiscover::Start(const QString& localIp_)
{
    Stop();
    localIp = localIp_;
    broadcastIp = QString::fromStdString(
        velpos::IPAddress(localIp.toUtf8().constData()).BroadcastAddressString(kAssumedMask));
    qCDebug(lcConnect) << "Start printer discover by " << localIp << ", broadcase ip:" << broadcastIp;

    // A text that is no address would bind every interface.
    const QHostAddress local(localIp);
    if (local.protocol() != QAbstractSocket::IPv4Protocol) {
        qCWarning(lcConnect) << "Printer discover cannot listen on" << localIp << ": not an IPv4 address";
        return false;
    }
    if (!udpSocket.bind(local, m_port)) {
        qCWarning(lcConnect) << "Printer discover cannot listen on" << localIp << m_port << ":"
                   << udpSocket.errorString();
        udpSocket.close();
        return false;
    }
    timer.setInterval(m_requestIntervalMs);
    timer.start();
    m_limit.start(m_searchLimitMs);
    return true;
}

void PrinterDiscover::Stop()
{
    qCDebug(lcConnect) << "Stop printer discover.";
    timer.stop();
    m_limit.stop();
    udpSocket.close();
}

void PrinterDiscover::discover()
{
    udpSocket.writeDatagram(DISCOVER_SEND_DATA, sizeof DISCOVER_SEND_DATA, m_broadcastAddress, m_port);
}

void PrinterDiscover::onSearchLimit()
{
    qCDebug(lcConnect) << "Printer discover ended after" << m_searchLimitMs << "ms.";
    Stop();
    emit SearchEnded();
}

void PrinterDiscover::processPendingDatagrams()
{
    // Stop may be called from a Discovered handler; it closes the socket.
    while (udpSocket.state() == QAbstractSocket::BoundState && udpSocket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = udpSocket.receiveDatagram();
        const QByteArray data = datagram.data();
        if (data.size() < ReplyMinSize || std::memcmp(data.constData(), DISCOVER_SEND_DATA, kHeaderSize) != 0)
            continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
        const QString mac = QString::asprintf(
            "%02X:%02X:%02X:%02X:%02X:%02X", bytes[kMacOffset], bytes[kMacOffset + 1], bytes[kMacOffset + 2],
            bytes[kMacOffset + 3], bytes[kMacOffset + 4], bytes[kMacOffset + 5]);
        const QString ip = QString::asprintf("%d.%d.%d.%d", bytes[kIpOffset], bytes[kIpOffset + 1],
                                             bytes[kIpOffset + 2], bytes[kIpOffset + 3]);
        // A reply counts only from the printer it names: anyone on the network can send one.
        bool isIpv4 = false;
        const quint32 sender = datagram.senderAddress().toIPv4Address(&isIpv4);
        if (!isIpv4 || sender != velpos::toIPAddress(ip.toStdString())) {
            qCDebug(lcConnect) << "Discovery reply for" << ip << "from" << datagram.senderAddress().toString()
                     << "ignored.";
            continue;
        }
        const char* model = data.constData() + kModelOffset;
        const void* nul = std::memchr(model, 0, size_t(data.size() - kModelOffset));
        const int modelSize = nul ? int(static_cast<const char*>(nul) - model) : data.size() - kModelOffset;
        emit Discovered(ip, mac, QString::fromLocal8Bit(model, modelSize));
    }
}
