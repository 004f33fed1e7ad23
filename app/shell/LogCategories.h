// One logging category per area of the program, every one on by default, so that
// QT_LOGGING_RULES can quiet one area ("vel.proxy.debug=false") and a reader can follow one.
// The log file's lines are the same as without categories.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcShell)     // vel.shell: start-up, single instance, log
Q_DECLARE_LOGGING_CATEGORY(lcTools)     // vel.tools: the command runner and the tool wrappers
Q_DECLARE_LOGGING_CATEGORY(lcConnect)   // vel.connect: the installer's workers
Q_DECLARE_LOGGING_CATEGORY(lcProxy)     // vel.proxy: configuration, manager, bridges
Q_DECLARE_LOGGING_CATEGORY(lcInstaller) // vel.installer: the windows and their roads
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)  // vel.platform: which devices and stand-ins are used
