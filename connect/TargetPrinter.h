#pragma once

#include "velpos/PrinterPort.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

// The configuration session with a network printer on its TCP port: reads the printer's
// station Wi-Fi settings ("STA MAC", "STA IP") and hands it a network's name and password,
// after which the printer restarts. Every call blocks the calling thread.
class TargetPrinter : public QObject
{
    Q_OBJECT
public:
    static constexpr int PrinterPortNumber = 9100;
    // Connect, send and receive time-out of the session.
    static constexpr int SessionTimeoutMs = 7000;
    // Bound for the status reply, from the start of its reading to its last line end.
    static constexpr int ReplyTimeoutMs = 13000;
    static constexpr int ReplySize = 4096;

    // The fixed pauses of the session: before the status reply is read, and before each
    // reply of the configuration exchanges.
    struct Timing
    {
        int statusDelayMs = 2000;
        int configDelayMs = 700;
    };

    // How handing over the network went.
    enum class ConfigResult
    {
        Sent,    // the network and the restart went out
        Refused, // the name or password holds a character the printer's command cannot carry
        NotSent, // no connection, or it failed while sending
    };

    explicit TargetPrinter(QObject* parent = nullptr);
    ~TargetPrinter() override;

    // Connects to the printer's port at host (a numeric IPv4 address); true when it opened.
    bool Open(const QString& host);
    void Close();

    // "STA MAC" as StationMac gives it: empty when it is no MAC.
    QString WifiStaAddress() const;
    // "STA IP" as the printer wrote it.
    QString WifiStaIP() const;
    QString Property(const QString& key) const;

    // A MAC of 12 hex digits, alone or in pairs separated throughout by ':' or throughout by
    // '-', as six colon-separated pairs in its own letter case; empty for any other text.
    static QString StationMac(const QString& text);
    // A printer's station address in its canonical form (QHostAddress::toString), when text is
    // four decimal octets (no leading zeros, none of the other forms inet_aton takes) and names
    // an address a printer can have on a network: not 0.0.0.0, loopback (unless allowed),
    // multicast, 255.255.255.255 or subnetBroadcast (when known); empty otherwise.
    static QString StationAddress(const QString& text, bool allowLoopback = false,
                                  const QHostAddress& subnetBroadcast = QHostAddress());

    // The passwords masked wherever the log shows a reply: the printer's access point's, and
    // the home network's (also taken from doConfigWifi).
    void setAccessPointPassword(const QString& password) { m_apPassword = password.toUtf8(); }
    void setHomePassword(const QString& password) { m_homePassword = password.toUtf8(); }
    // text as the log may show it: every run of MinSecretRun or more bytes of either password,
    // in any ASCII letter case, masked by '*'.
    QString ForLog(const QString& text) const;
    // The shortest run of a password that is masked (a shorter password: the whole of it).
    static constexpr int MinSecretRun = 4;

    // True when text can go between the double quotes of the printer's WIFI CONNECTION
    // command: no double quote and no control character (CR and LF end the command, ESC
    // starts the printer's immediate commands).
    static bool IsSendableText(const QString& text);

    // Seams for tests; the defaults are PrinterPortNumber and Timing().
    void setPort(int port) { m_port = port; }
    void setTiming(const Timing& timing) { m_timing = timing; }

public slots:
    void doGetAllConfig();
    ConfigResult doConfigWifi(const QString& ssid, const QString& pwd);

private:
    QByteArray masked(QByteArray bytes) const;

    QByteArray m_apPassword;
    QByteArray m_homePassword;
    QString m_unused1;
    QString m_unused2;
    QHash<QString, QString> properties;
    std::unique_ptr<velpos::Printer> printer;
    int m_port = PrinterPortNumber;
    Timing m_timing;
};
