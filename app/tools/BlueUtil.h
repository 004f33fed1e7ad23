#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class ExecProcess;

// One Bluetooth device as blueutil reports it.
struct BluetoothDeviceInfo
{
    QString address; // six two-digit hex groups separated by ":"
    bool connected = false;
    bool paired = false;
    QString name;
};

using BluetoothDevicePtr = QSharedPointer<BluetoothDeviceInfo>;
using BluetoothDeviceList = QList<BluetoothDevicePtr>;

Q_DECLARE_METATYPE(BluetoothDevicePtr)
Q_DECLARE_METATYPE(BluetoothDeviceList)

// The platform's own device inquiry. On Linux there is none behind it: the inquiry goes
// through blueutil, and startScanning() starts nothing.
class BluetoothScannerBridge : public QObject
{
    Q_OBJECT
public:
    explicit BluetoothScannerBridge(QObject* parent = nullptr);
    void startScanning();

signals:
    void deviceFound(BluetoothDevicePtr device);
};

// Drives the Bluetooth controller through the blueutil tool beside the executable: a timed
// inquiry in the background (answered by onInquiryFinish) and synchronous requests for one
// device, run on the caller's thread.
class BlueUtil : public QObject
{
    Q_OBJECT
public:
    explicit BlueUtil(QObject* parent = nullptr);
    ~BlueUtil() override;

    // A 5-second inquiry on the runner's thread; the devices arrive through onInquiryFinish.
    void AInquiry();

    // Each returns 0 (Info, Inquiry, Paired, Connected: the list tells the outcome) or the
    // tool's exit code.
    int Info(const QString& address, BluetoothDeviceList& devices) const;
    int Pair(const QString& address, const QString& pin) const;
    int Connect(const QString& address) const;
    int Disconnect(const QString& address) const;
    int Inquiry(BluetoothDeviceList& devices) const;
    int Paired(BluetoothDeviceList& devices) const;
    // The paired devices that are connected now.
    int Connected(BluetoothDeviceList& devices) const;

    // Connect runs in rounds, for a device whose link is down: up to `passes` rounds of
    // `requests` Connect runs, each after a pause of pauseMs; after each round, connected tells
    // whether the device is connected now, which ends the rounds. Returns whether it was at the
    // end. The caller logs the sequence's start and end itself.
    //   waitForStop(ms): waits up to ms for the caller's stop and tells whether it came; asked
    //     for each pause, and with 0 before each round and after it. A stop ends the rounds at
    //     once. Empty: the pauses are plain sleeps, and nothing stops the rounds.
    //   connected(): empty: asks Info, and logs "<address> ex Connected ..." or
    //     "<address> not connected ...".
    // Runs on the caller's thread, which it blocks for the whole sequence.
    bool ConnectRounds(const QString& address, int passes, int requests, int pauseMs,
                       const std::function<bool(int ms)>& waitForStop = {},
                       const std::function<bool()>& connected = {}) const;

    // Turns blueutil's device lines into records; lines of another shape are skipped.
    static int parseOutput(const QStringList& lines, BluetoothDeviceList& devices);

    QString toolPath() const { return m_toolPath; }

signals:
    void onInquiryFinish(int exitCode, BluetoothDeviceList& devices);

private slots:
    void onExecProcessFinish(int exitCode, QStringList output);

private:
    void AsyncExec(const QStringList& args);
    int exec(const QStringList& args, bool hideParams = false) const;
    int execParse(const QStringList& args, BluetoothDeviceList& devices) const;

    ExecProcess* m_runner = nullptr;
    QString m_toolPath;
    BluetoothScannerBridge* m_scanner = nullptr;
};
