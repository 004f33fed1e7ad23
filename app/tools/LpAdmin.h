#pragma once

#include <QMap>
#include <QObject>
#include <QString>

// Creates and deletes CUPS queues with lpadmin and stores queue options with lpoptions.
// Every call runs the tool synchronously on the caller's thread and returns its exit code.
class LpAdmin : public QObject
{
    Q_OBJECT
public:
    explicit LpAdmin(QObject* parent = nullptr);

    // Queue `name` (also its description and location), enabled and accepting jobs, with
    // the PPD at ppdPath and the device URI socket://host:port. message, when given,
    // receives what lpadmin wrote to its standard error (its reason when it fails).
    int AddPrinter(const QString& name, const QString& ppdPath, const QString& host, int port,
                   QString* message = nullptr) const;
    // The same with the device URI given whole.
    int AddPrinterWithUri(const QString& name, const QString& ppdPath, const QString& deviceUri,
                          QString* message = nullptr) const;
    int RemovePrinter(const QString& name, QString* message = nullptr) const;

    // One lpoptions run per option, in key order, stopping at the first that fails.
    // Returns 0 when every option was stored, else the failing run's exit code; a tool that
    // cannot be started or does not end in time gives the runner's negative codes.
    static int SetPrinterOptions(const QString& name, QMap<QString, QString> options);
    // Drops a removed queue's lines (its Dest and Default lines, instances included) from the
    // user's lpoptions file, keeping every other line. False when the file could not be read
    // or written.
    static bool ForgetPrinterOptions(const QString& name);

    // Longest a tool run may take before it is killed, for every run from now on;
    // ExecProcess::TimeoutMs unless set.
    static void setToolTimeout(int ms);
    static int toolTimeout();

    // The device URI AddPrinter gives a queue.
    static QString DeviceUri(const QString& host, int port);
    // The device URI of a queue behind a local bridge: socket://host:port/?snmp=false. CUPS's
    // socket backend then skips its SNMP probe of the device, which a bridge never answers:
    // every job would wait about 4 s for it before the backend even connects.
    static QString BridgeDeviceUri(const QString& host, int port);

private:
    int run(const QStringList& params, QString* message) const;

    QString m_tool;
};
