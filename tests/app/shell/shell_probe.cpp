// Small program over the shell's own sources, for the tests that need to see
// inside a running instance or drive the logger.
//
//   shell_probe instance [message]   SingleApplication as the program builds it;
//                                    a primary prints each received message and
//                                    quits on "stop"; a secondary sends message
//   shell_probe log <path> <item>... log_init, the Qt message handler, then items:
//       d:|i:|w:|c:|f:<text>  Qt debug/info/warning/critical/fatal without location
//       D:<text>              Qt debug with this file's location
//       raw:<text>            logger::log without arguments
//       int:<text>            logger::log with the argument 42
//       stream:<prefix>|<text> a log_stream at error level
//       noend                 skip log_end
//   shell_probe fill <path> <lines> one info line of 1000 'x' plus its number, per line
//   shell_probe order <path> <threads> <lines> each thread logs "t<thread> <n>" for n = 0..lines-1,
//                                    all threads let go at once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QtDebug>

#include "app/shell/MessageHandler.h"
#include "app/shell/SingleApplication.h"
#include "app/shell/logger.h"

namespace {
void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int runInstance(int argc, char** argv)
{
    SingleApplication app(argc, argv, true, SingleApplication::PerUser, 1000, QString());
    if (app.isSecondary()) {
        const QByteArray message = argc > 2 ? QByteArray(argv[2]) : QByteArray();
        const bool sent = app.sendMessage(message, 2000, SingleApplication::ReturnAfterAck);
        say("secondary " + QByteArray::number(app.instanceId()) + (sent ? " sent" : " unsent"));
        return 0;
    }
    QObject::connect(&app, &SingleApplication::receivedMessage, &app, [&app](quint32 id, const QByteArray& message) {
        say("received " + QByteArray::number(id) + " " + message.toHex());
        if (message == "stop")
            app.quit();
    });
    say("primary");
    return app.exec();
}

void qtMessage(char kind, const char* text)
{
    QMessageLogger plain(nullptr, 0, nullptr);
    switch (kind) {
    case 'd': plain.debug("%s", text); break;
    case 'i': plain.info("%s", text); break;
    case 'w': plain.warning("%s", text); break;
    case 'c': plain.critical("%s", text); break;
    case 'f': plain.fatal("%s", text); break;
    case 'D': QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).debug("%s", text); break;
    default: break;
    }
}

int runLog(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    log_init(argv[2], false);
    qInstallMessageHandler(customMessageHandler);
    bool end = true;
    for (int i = 3; i < argc; ++i) {
        const std::string item = argv[i];
        const auto colon = item.find(':');
        const std::string kind = item.substr(0, colon);
        const std::string text = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        if (kind.size() == 1) {
            qtMessage(kind[0], text.c_str());
        } else if (kind == "raw") {
            logger::get()->log(spdlog::source_loc{}, spdlog::level::info, text.c_str());
        } else if (kind == "int") {
            logger::get()->log(spdlog::source_loc{}, spdlog::level::info, text.c_str(), 42);
        } else if (kind == "stream") {
            const auto bar = text.find('|');
            logger::log_stream(spdlog::source_loc{}, spdlog::level::err, text.substr(0, bar)) << text.substr(bar + 1);
        } else if (kind == "noend") {
            end = false;
        }
    }
    qInstallMessageHandler(nullptr);
    if (end)
        log_end();
    return 0;
}

int runFill(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    log_init(argv[2], false);
    const long lines = std::strtol(argv[3], nullptr, 10);
    const std::string filler(1000, 'x');
    for (long i = 0; i < lines; ++i)
        logger::get()->log(spdlog::source_loc{}, spdlog::level::info, "{} {}", filler, std::to_string(i));
    log_end();
    return 0;
}
int runOrder(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    log_init(argv[2], false);
    const long threads = std::strtol(argv[3], nullptr, 10);
    const long lines = std::strtol(argv[4], nullptr, 10);
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (long t = 0; t < threads; ++t) {
        writers.emplace_back([t, lines, &go] {
            while (!go.load())
                std::this_thread::yield();
            for (long i = 0; i < lines; ++i)
                logger::get()->log(spdlog::source_loc{}, spdlog::level::info, "t{} {}", t, i);
        });
    }
    go.store(true);
    for (std::thread& w : writers)
        w.join();
    log_end();
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "instance") == 0)
        return runInstance(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "log") == 0)
        return runLog(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "fill") == 0)
        return runFill(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "order") == 0)
        return runOrder(argc, argv);
    std::fprintf(stderr, "usage: shell_probe instance|log|fill|order ...\n");
    return 2;
}
