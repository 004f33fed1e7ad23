#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// One queue of the supported models, as the uninstall page lists it.
struct PrinterInfo
{
    QString name;
    QString makeAndModel;
    QString extra; // always empty
};

// Host of every Bluetooth queue's device URI, and the address its bridge listens on.
extern const char ProxyHost[];

// Creates and removes the CUPS queues of the supported printers on a worker thread: the window
// moves the object to its thread and emits the request signals (InstallWifi, InstallBt,
// RemovePrinters); they run there one at a time, in the order emitted, and answer with the
// result signals. A Bluetooth queue points at a local bridge port, and the proxy manager is
// told to start that bridge once the queue exists.
//
// Failures reach the window as InstallFailed and RemoveFailed, each with one line to show that
// ends with the tool's own message: a queue that lpadmin could not create; a Bluetooth install
// for which no bridge port is free (no queue is made), or whose proxy configuration the manager
// refused (its new queue is removed again, so that no queue is left that nothing serves; this
// comes after AddPrinterSuccess, as the queue goes to the manager only then); a queue that is
// still there after its removal (its bridge keeps running).
class PrinterDriver : public QObject
{
    Q_OBJECT
public:
    enum PortType
    {
        PortNetwork = 1,   // a printer on the network (Wi-Fi road)
        PortBluetooth = 2, // a printer behind a local Bluetooth bridge
    };

    // Pauses of the Bluetooth install. The program keeps the defaults; tests shorten them.
    struct Timings
    {
        int beforeInstallMs = 800; // before the queue is made
        int beforeProxyMs = 1000;  // between AddPrinterSuccess and the proxy manager's request
    };

    explicit PrinterDriver(QObject* parent = nullptr);

    // lpadmin's exit code (0: queue created); message receives its reason when it fails.
    int doInstall(const QString& name, const QString& ppdPath, const QString& host, int port, PortType type,
                  QString* message = nullptr);
    // The system's queues whose make-and-model belongs to a supported model (GUI thread).
    QList<PrinterInfo> GetMOPrinters();

    // No caller; they answer 0 and do nothing else (two of them log a line).
    int InstallSysDriver(const QString& path);
    int AddSysPrinter(const QString& name, const QString& ppdPath, const QString& host);
    int AddPrinterPort(const QString& name, const QString& host, int port);
    int copyDriverFileToSystem();

    // Set before the object's thread runs.
    void setTimings(const Timings& timings) { m_timings = timings; }

signals:
    void InstallWifi(QString PrinterName, QString Model, QString IPAddress, int portNumber);
    void InstallBt(QString PrinterName, QString Model, QString BTAddress);
    void NewMessage(QString msg);
    void AddDriverSuccess(QString msg);
    void AddPortSuccess(QString msg);
    void AddPrinterSuccess(QString msg);
    void RemovePrinters(QStringList printers);
    // An install that left no working queue; msg is the line to show.
    void InstallFailed(QString msg);
    // A queue that is still there after its removal; msg is the line to show.
    void RemoveFailed(QString msg);

private slots:
    void doInstallWifi(const QString& PrinterName, const QString& Model, const QString& IPAddress,
                       int portNumber);
    void doInstallBt(const QString& PrinterName, const QString& Model, const QString& BTAddress);
    void doRemovePrinters(const QStringList& printers);

private:
    // The proxy manager did not take the configuration of a new Bluetooth queue.
    void proxyRefused(const QString& printerName);

    int m_proxyPort = 0;
    Timings m_timings;
};
