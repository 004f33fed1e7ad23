#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

struct DiscoverInfo
{
    QString ipAddress;
    QString macAddress;
    QString model;
};

// Finds network printers by UDP broadcast: a fixed request every few seconds, each valid
// reply reported with the printer's address, MAC and model. GUI thread only. A search ends by
// Stop, or by itself when its time limit passes (SearchEnded).
class PrinterDiscover : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DiscoveryPort = 22368;
    static constexpr int RequestIntervalMs = 3000;
    static constexpr int SearchLimitMs = 60000;
    static constexpr int ReplyMinSize = 116;

    explicit PrinterDiscover(QObject* parent = nullptr);

    // Begins or restarts the search from localIp, the computer's address on the network to
    // search. False, with nothing started, when the port cannot be bound there.
    bool Start(const QString& localIp);
    void Stop();
    bool isSearching() const { return timer.isActive(); }

    // Settings. The broadcast address is 255.255.255.255 unless set; tests point it at a
    // loopback address.
    void setBroadcastAddress(const QHostAddress& address) { m_broadcastAddress = address; }
    QHostAddress broadcastAddress() const { return m_broadcastAddress; }
    void setPort(quint16 port) { m_port = port; }
    void setRequestInterval(int ms) { m_requestIntervalMs = ms; }
    void setSearchLimit(int ms) { m_searchLimitMs = ms; }

signals:
    void Discovered(QString ipAddress, QString macAddress, QString model);
    // The time limit ended the search.
    void SearchEnded();

private slots:
    void processPendingDatagrams();
    void discover();
    void onSearchLimit();

private:
    QString localIp;
    QString broadcastIp;
    QUdpSocket udpSocket;
    QTimer timer;
    QHash<QString, DiscoverInfo> devices;
    QTimer m_limit;
    QHostAddress m_broadcastAddress{QHostAddress::Broadcast};
    quint16 m_port = DiscoveryPort;
    int m_requestIntervalMs = RequestIntervalMs;
    int m_searchLimitMs = SearchLimitMs;
};
