#pragma once

#include "proxy/PrinterConfigInfo.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

// Device URIs of proxy candidates begin with this text.
extern const char BT_PRINT_PROXY_PREFIX[];

// The table of proxied printers. It is kept in the queues' own CUPS options (ProxyType,
// BluetoothMac, ProxyPort) and read back from the CUPS destination list; no file of its own.
// Used on the GUI thread, except GetAvailableProxyPort (see there).
class ProxyConfig : public QObject
{
    Q_OBJECT
public:
    // Lowest bridge port handed out, unless VEL_FIRST_PROXY_PORT names another.
    static constexpr int FirstProxyPort = 39100;
    // The lowest bridge port handed out: VEL_FIRST_PROXY_PORT when it holds a decimal port
    // from 1024 to 65535, else FirstProxyPort (another value is warned of). Read at each call.
    static int firstProxyPort();
    // AddProxyConfig's store result when lpoptions reported success but the queue in CUPS
    // does not carry the options (lpoptions does so when the scheduler is down).
    static constexpr int OptionsNotVisible = -10;

    // The process's one configuration, created and loaded on the first call (GUI thread).
    static ProxyConfig* Instance();

    explicit ProxyConfig(QObject* parent = nullptr);

    // Fills the table from the proxied queues in CUPS.
    void LoadInstalled();

    // Stores the three options on the queue and enters a record. Null when the address is
    // already configured, or when the options are not stored as the next start reads them
    // (the queue would lose its proxy then). storeResult, when given, receives the write's
    // result if one was attempted: 0 stored, else lpoptions' code or OptionsNotVisible.
    PrinterConfigInfoPtr AddProxyConfig(const QString& printerName, const QString& model,
                                        const QString& targetAddress, const QString& hostAddress,
                                        int hostPort, int proxyType, int* storeResult = nullptr);

    // Results of IsInstalled.
    static constexpr int NotInstalled = 0;   // no record has the address
    static constexpr int QueueNotListed = 1; // its queue is not in the last read queue list
    static constexpr int QueueListed = 2;    // its queue is in that list

    // Whether the address has a record, and whether its queue was listed (see above).
    int IsInstalled(const QString& targetAddress) const;

    // Rereads the names of all CUPS destinations for IsInstalled.
    void UpdateProxyConfig();
    static QStringList getAllPrinterNames();

    // Forgets the record; the queue and its options are left to the queue manager.
    int DelProxyConfig(const QString& printerName);

    // The lowest port from firstProxyPort() up that no queue in CUPS uses (stored ProxyPort or
    // the port of a loopback device URI) and that can be bound locally. Reads CUPS and probes
    // sockets only, never a member, so the queue manager's thread may call it.
    static int GetAvailableProxyPort();
    // The highest port the search may answer: 65535 in the program; tests narrow the range to
    // reach its end.
    static void setLastProxyPort(int port);

    QList<PrinterConfigInfoPtr> GetAll() const;

private:
    QHash<QString, PrinterConfigInfoPtr> m_configs;
    QStringList m_printerNames;
};
