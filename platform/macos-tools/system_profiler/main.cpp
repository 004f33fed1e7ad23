// system_profiler for Linux: the data types the program asks macOS's system_profiler for,
// "system_profiler [-json] DATATYPE", each from a report of its own (Reports.h). Anything else
// is refused with a message and a non-zero exit.
#include "platform/macos-tools/system_profiler/Reports.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace
{

struct DataType
{
    const char* name;
    sp::Report report;
};

const DataType kDataTypes[] = {
    {"SPBluetoothDataType", sp::bluetoothReport},
    {"SPAirPortDataType", sp::airPortReport},
};

int fail(const QString& why, int status)
{
    std::fprintf(stderr, "system_profiler: %s\n", why.toUtf8().constData());
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    int first = 1;
    const bool json = argc > 1 && std::strcmp(argv[1], "-json") == 0;
    if (json)
        ++first;
    const DataType* type = nullptr;
    if (argc == first + 1) {
        for (const DataType& t : kDataTypes) {
            if (std::strcmp(argv[first], t.name) == 0)
                type = &t;
        }
    }
    if (!type) {
        QString known;
        for (const DataType& t : kDataTypes)
            known += QLatin1Char(' ') + QLatin1String(t.name);
        return fail(
            QStringLiteral("usage: system_profiler [-json] DATATYPE; data types known here:%1").arg(known),
            2);
    }

    QCoreApplication app(argc, argv); // the sources talk D-Bus
    QByteArray report;
    QString error;
    if (!type->report(json, report, error))
        return fail(error, 1);
    std::fwrite(report.constData(), 1, size_t(report.size()), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
