// Runs a built tool as a child process with an environment of the test's choosing, and keeps
// its exit code and both output streams apart. Needs Qt5::Core.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace veltest
{

struct ToolRun
{
    bool finished = false;
    int exitCode = -1; // -1 unless it exited normally
    QByteArray out, err;
    std::string outText() const { return out.toStdString(); }
    std::string errText() const { return err.toStdString(); }
};

inline ToolRun runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                       int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    process.closeWriteChannel();
    ToolRun run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(timeoutMs);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace veltest
