#include "app/shell/MessageHandler.h"

#include <QByteArray>
#include <QMessageLogContext>
#include <QString>

#include "app/shell/logger.h"

#include <cstring>

namespace {
spdlog::level::level_enum levelFor(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return spdlog::level::debug;
    case QtInfoMsg:
        return spdlog::level::info;
    case QtWarningMsg:
        return spdlog::level::warn;
    case QtCriticalMsg:
    case QtFatalMsg:
        break;
    }
    return spdlog::level::err;
}
} // namespace

void customMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    // Qt's PNG reader passes on every libpng warning ("libpng warning: ...").
    if (msg.startsWith(QLatin1String("libpng")))
        return;

    const spdlog::source_loc loc = context.file
        ? spdlog::source_loc{context.file, context.line, context.function}
        : spdlog::source_loc{};
    const QByteArray text = msg.toUtf8();

    if (type == QtFatalMsg) {
        // Qt aborts as soon as this returns: the queue would never be written.
        logger::get()->log_now(loc, levelFor(type), std::string_view(text.constData(), size_t(text.size())));
        return;
    }
    logger::get()->log(loc, levelFor(type), text.constData());
}

namespace {
QtMessageHandler g_qtHandler = nullptr;

void stderrMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (context.category && std::strncmp(context.category, "vel.", 4) == 0) {
        const QMessageLogContext plain(context.file, context.line, context.function, "default");
        g_qtHandler(type, plain, msg);
        return;
    }
    g_qtHandler(type, context, msg);
}
} // namespace

void installStderrMessageHandler()
{
    qInstallMessageHandler(nullptr);
    // With no handler installed, this gives back Qt's own.
    g_qtHandler = qInstallMessageHandler(stderrMessageHandler);
}
