/*
 * Runs no external program: SyncExec and the asynchronous path both end in doExec, which answers
 * ExitFailedToStart and leaves the output empty, and doAsyncExec still emits onExecFinish with
 * that code. Of the privileged helpers only privilegedScript does real work, building the
 * AppleScript text.
 */
#include "ExecProcess.h"

#include <QThread>

ExecProcess::ExecProcess(QObject* parent) : QObject(parent) {}
ExecProcess::~ExecProcess() = default;

int ExecProcess::SyncExec(const QString& command, const QStringList& params, QStringList& output,
                          bool hideParams)
{
    return doExec(command, params, output, hideParams);
}

void ExecProcess::doAsyncExec(const QString& command, const QStringList& params)
{
    QStringList output;
    int code = doExec(command, params, output, false);
    emit onExecFinish(code, output);
}

int ExecProcess::doExec(const QString&, const QStringList&, QStringList&, bool)
{
    return ExitFailedToStart;
}

QString privilegedScript(const QString& command)
{
    QString escaped = command;
    // Backslashes go before quotes because the other order would double the backslash just added:
    // for a"b it would give a\\"b, which ends the string early.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QStringLiteral("do shell script \"%1\" with administrator privileges").arg(escaped);
}

int runScriptWithSudo(const QString&) { return 0; }
int sudoProcessWithWaitingDialog(const QString&, QWidget*) { return ExecProcess::ExitFailedToStart; }
