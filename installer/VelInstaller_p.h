// Internals of VelInstaller shared by its source files: the step table and navigation
// (VelInstaller.cpp) and the roads (VelInstallerBluetooth.cpp, VelInstallerUninstall.cpp,
// VelInstallerWifi.cpp).
#pragma once

#include <QLatin1Char>
#include <QLatin1String>
#include <QMessageBox>
#include <QString>

namespace velinstaller
{

// Continue's look on every page, and once a queue has been added.
inline constexpr char kContinueStyle[] = "font-size: 16px;";
inline constexpr char kContinueDoneStyle[] = "font-size: 16px; background-color: #4A90E2;";

// text as one word for /bin/sh: in single quotes, each single quote closed, escaped and reopened.
inline QString shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A message box of the window's look; buttons are added by the caller.
inline QMessageBox* makeBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                            const QString& text)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(text);
    return box;
}

} // namespace velinstaller
