// Runs a built tool with a Qt environment and Qt texts, through the tests' one child-process
// runner; keeps its exit code and both output streams apart.
#pragma once

#include "tests/support/ChildProcess.h"

#include <QByteArray>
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
    std::vector<std::string> argv{program.toStdString()};
    for (const QString& arg : args)
        argv.push_back(arg.toStdString());
    ChildOptions options;
    options.env.clear();
    for (const QString& entry : env.toStringList())
        options.env.push_back(entry.toStdString());
    options.deadlineMs = timeoutMs;
    const ChildResult result = runChild(argv, options);
    ToolRun run;
    run.finished = !result.timedOut && result.error.empty();
    run.exitCode = result.exitCode;
    run.out = QByteArray::fromStdString(result.out);
    run.err = QByteArray::fromStdString(result.err);
    return run;
}

} // namespace veltest
