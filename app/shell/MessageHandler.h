// Sends Qt's diagnostics to the file logger.
#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

void customMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

// Qt's own handler for the times without the file logger (before it starts, after it ends),
// except that the program's own categories (vel.*) print their messages without the category's
// name in front, as they did before there were categories.
void installStderrMessageHandler();
