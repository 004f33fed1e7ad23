// Sends Qt's diagnostics to the file logger.
#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

void customMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
