/*
 * Pieces shared by both backends: a default one-device lookup built on devices(), the choice
 * between the simulator folder and BlueZ, and the checks that keep addresses, names and PINs in
 * the forms the tools print.
 */
#include "platform/bluez/BtDevices.h"

#include "platform/bluez/BluezDevices.h"
#include "platform/bluez/SimDevices.h"
#include "platform/simfolder/SimFolder.h"

#include <QRegularExpression>

namespace velbt
{

bool Backend::device(const QString& address, Device& out, QString& error)
{
    // Lists every device and scans it, so each lookup costs one devices() call. Matching is exact
    // text, so "aa:bb:cc:dd:ee:ff" does not find "AA:BB:CC:DD:EE:FF".
    QVector<Device> all;
    if (!devices(all, error))
        return false;
    for (const Device& d : all) {
        if (d.address == address) {
            out = d;
            return true;
        }
    }
    error = QStringLiteral("no such device %1").arg(address);
    return false;
}

std::unique_ptr<Backend> openBackend(QString& error)
{
    const QString simDir = velsim::btFolder();
    // A set folder that cannot be opened gives null with its reason; there is no fallback to
    // BlueZ.
    if (!simDir.isEmpty())
        return SimDevices::open(simDir, error);
    return BluezDevices::open(error);
}

QString normalAddress(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$"));
    // "aa-bb-cc-dd-ee-0f" passes and comes back as "AA:BB:CC:DD:EE:0F"; mixed separators such as
    // "aa:bb-cc:dd-ee:ff" pass too.
    if (!form.match(text).hasMatch())
        return {};
    QString address = text.toUpper();
    address.replace(QLatin1Char('-'), QLatin1Char(':'));
    return address;
}

QString printableName(const QString& name, const QString& address)
{
    QString clean = name;
    for (QChar& c : clean) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    // Trimming is only for this test, so the returned name keeps its blanks. A tab alone becomes a
    // blank and gives "AA-BB-CC-DD-EE-FF"; "Pr", tab, "inter" becomes "Pr inter".
    if (clean.trimmed().isEmpty()) {
        clean = address;
        clean.replace(QLatin1Char(':'), QLatin1Char('-'));
    }
    return clean;
}

bool validPin(const QString& pin)
{
    // size() counts UTF-16 units, so 17 characters fail.
    return !pin.isEmpty() && pin.size() <= 16;
}

} // namespace velbt
