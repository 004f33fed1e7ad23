/*
 * Holds the table of supported printer models and answers lookups against it. Each query takes the
 * first row whose model or display name the given name begins with, case-sensitively, and returns
 * one field of that row or a fallback. The PPD folder comes from the build macro and becomes the
 * global DRIVER_PATH QString.
 */
#ifndef DRIVER_PATH
#error "DRIVER_PATH must name the folder of the installed PPD files"
#endif
// Taken before the header retires the macro in favour of the global of the same name.
static const char kDriverPath[] = DRIVER_PATH;

#include "app/services/DriverDefine.h"

#include <QFileInfo>

const DriverDef __PrinterDrivers[2] = {
    {"LV-730QF.ppd", "LV-730QF", "LV-730QF", ":/Images/LV-730QF.png"},
    {"LV-850MK.ppd", "LV-850MK", "LV-850MK", ":/Images/LV-850MK.png"},
};

QString DRIVER_PATH = QString::fromLocal8Bit(kDriverPath);

namespace
{
bool isModelPrefixMatch(const QString& name, const char* text)
{
    return name.startsWith(QString::fromLocal8Bit(text), Qt::CaseSensitive);
}

const DriverDef* findDriverDef(const QString& name)
{
    for (const DriverDef& row : __PrinterDrivers) {
        // The model name is tried before the display name. For example, "LV-850MK-Office" fails
        // row 0 and matches row 1.
        if (isModelPrefixMatch(name, row.model) || isModelPrefixMatch(name, row.displayModel))
            return &row;
    }
    return nullptr;
}
} // namespace

namespace DriverDefine
{
QStringList GetModels()
{
    QStringList models;
    for (const DriverDef& row : __PrinterDrivers)
        models << QString::fromLocal8Bit(row.displayModel);
    return models;
}

QString GetDisplayModel(const QString& name)
{
    const DriverDef* row = findDriverDef(name);
    // Unknown names come back unchanged, so this result cannot tell a match from no match;
    // IsSuppportModel can.
    return row ? QString::fromLocal8Bit(row->displayModel) : name;
}

QString GetDriverName(const QString& name)
{
    const DriverDef* row = findDriverDef(name);
    // This is plain concatenation, so DRIVER_PATH must end in a slash: a folder "/ppd" would give
    // "/ppdLV-730QF.ppd".
    return row ? DRIVER_PATH + QString::fromLocal8Bit(row->ppdFile) : QString();
}

QString GetDriverIcon(const QString& name)
{
    const DriverDef* row = findDriverDef(name);
    return row ? QString::fromLocal8Bit(row->icon) : QString();
}

bool IsSuppportModel(const QString& name)
{
    return findDriverDef(name) != nullptr;
}

bool IsDriverInstalled()
{
    return QFileInfo::exists(DRIVER_PATH + QString::fromLocal8Bit(__PrinterDrivers[0].ppdFile));
}

QString GetDriverRootPath() { return QStringLiteral("/LVDriver"); }
QString GetDriverMarker() { return QStringLiteral("Lomvard "); }
QString GetDriverInf() { return QStringLiteral("/LVDriver/lvv6.inf"); }
} // namespace DriverDefine
