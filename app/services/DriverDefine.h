#pragma once

#include <QString>
#include <QStringList>

// One supported model: its PPD file (no folder), model name, name shown to the user and
// the Qt resource path of its picture.
struct DriverDef
{
    const char* ppdFile;
    const char* model;
    const char* displayModel;
    const char* icon;
};

// The supported models. Order matters: the first matching row wins, and row 0 alone
// decides whether the driver package is installed.
extern const DriverDef __PrinterDrivers[2];

// Folder into which the driver package installs its PPD files (trailing slash included).
// The build passes the folder as a macro of the same name; DriverDefine.cpp takes its text,
// and from here on the name means this global.
#undef DRIVER_PATH
extern QString DRIVER_PATH;

// A name (device, network or queue name, or a queue's make-and-model) belongs to a model
// when it begins with the model's name, compared case-sensitively.
namespace DriverDefine
{
// The display names of all supported models, in table order.
QStringList GetModels();
// The display name of name's model; name itself when no model matches.
QString GetDisplayModel(const QString& name);
// The installed PPD file of name's model (DRIVER_PATH + file), as lpadmin -m takes it;
// empty when no model matches.
QString GetDriverName(const QString& name);
// The Qt resource path of the model's picture; empty when no model matches.
QString GetDriverIcon(const QString& name);
// True when a supported model matches name.
bool IsSuppportModel(const QString& name);
// True when the first model's PPD file exists in DRIVER_PATH: the driver package is installed.
bool IsDriverInstalled();
// Fixed texts (a driver root folder, a name marker, an INF path); nothing calls them.
QString GetDriverRootPath();
QString GetDriverMarker();
QString GetDriverInf();
} // namespace DriverDefine
