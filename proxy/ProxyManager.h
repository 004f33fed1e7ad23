#pragma once

#include "proxy/PrinterConfigInfo.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class ProxyConfig;
class ProxyPrinter;

// Runs one bridge per proxied printer of the configuration: the stored ones at start, one
// more for each Bluetooth queue the queue manager creates, none for a removed queue. Lives on
// the GUI thread; the queue manager's thread reaches it through onAddPrinter/onRemovePrinter
// (queued) and GetAvailableProxyPort.
class ProxyManager : public QObject
{
    Q_OBJECT
public:
    // Pause after each bridge started by Start.
    static constexpr int StartPauseMs = 15000;

    // The process's one manager, made on the first call (GUI thread, before the event loop).
    static ProxyManager* Instance();

    explicit ProxyManager(QObject* parent = nullptr);
    ~ProxyManager() override;

    // Starts a bridge for every stored configuration, pausing after each in a local event loop;
    // none more once the program is quitting (QuitOnSignal::requested).
    void Start();
    // Stops and releases every bridge.
    void Stop();

    int IsInstalled(const QString& targetAddress);
    void UpdateProxyConfig();
    int GetAvailableProxyPort();
    void connectPrinter(const QString& printerName);

    // The bridge of a queue, null when none runs.
    ProxyPrinter* bridge(const QString& printerName) const { return m_printers.value(printerName); }
    QStringList bridgeNames() const { return m_printers.keys(); }

    // Shorter waits for tests; the program keeps StartPauseMs and the bridges' own interval.
    void setTimings(int startPauseMs, int reconnectIntervalMs);

signals:
    void sigAddPrinter(QString printerName, QString model, QString targetAddress, QString hostAddress,
                       int hostPort, int proxyType);
    void sigRemovePrinter(QString name);
    void sigPrinterStateChanged(QString name, int state);
    void onAddPrinter(QString printerName, QString model, QString targetAddress, QString hostAddress,
                      int hostPort, int proxyType);
    void onRemovePrinter(QString printerName);

public slots:
    // Stores the configuration and starts its bridge; false when the configuration refuses the
    // printer (its address is configured already, or its options could not be stored).
    bool doAddPrinter(QString printerName, QString model, QString targetAddress, QString hostAddress,
                      int hostPort, int proxyType);
    void doRemovePrinter(QString printerName);

private slots:
    void startPrinter(PrinterConfigInfoPtr config);
    void stopPrinter(QString printerName);
    void timerCheckPrinter();

private:
    bool isConfigured(const QString& printerName) const;

    QHash<QString, ProxyPrinter*> m_printers;
    ProxyConfig* m_config = nullptr;
    int m_startPauseMs = StartPauseMs;
    int m_reconnectIntervalMs;
};
