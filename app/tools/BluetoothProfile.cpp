#include "app/tools/BluetoothProfile.h"

#include "app/services/ExecProcess.h"

#include <QLatin1String>
#include <QProcess>
#include <QStringList>

QMap<QString, QString> BluetoothProfile::GetPairedDevices()
{
    QProcess process;
    process.start(QStringLiteral("system_profiler"), {QStringLiteral("SPBluetoothDataType")},
                  QIODevice::ReadWrite);
    process.closeWriteChannel();
    if (!process.waitForFinished(ExecProcess::TimeoutMs) && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(ExecProcess::TimeoutMs);
    }
    return parseOutput(QString::fromUtf8(process.readAllStandardOutput()));
}

QMap<QString, QString> BluetoothProfile::parseOutput(const QString& text)
{
    QMap<QString, QString> map;
    QString pending;
    // Headings and fields that end with a colon, as macOS writes them.
    static const char* const notDevice[] = {
        "Controller", "Connected:", "Not Connected:", "Address:", "Vendor", "Product"};
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        bool device = line.endsWith(QLatin1Char(':')) && !line.startsWith(QLatin1String("Bluetooth"));
        for (const char* word : notDevice)
            device = device && !line.contains(QLatin1String(word));
        if (device)
            pending = line.left(line.size() - 1).trimmed();
        if (line.startsWith(QLatin1String("Address:"))) {
            const QString address = line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
            if (!pending.isEmpty()) {
                map.insert(address, pending);
                pending.clear();
            }
        }
    }
    return map;
}
