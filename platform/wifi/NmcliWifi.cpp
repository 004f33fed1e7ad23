#include "platform/wifi/NmcliWifi.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace velwifi
{

namespace
{

// nmcli --wait for a join, and the time granted to nmcli beyond it.
constexpr int kJoinWaitSeconds = 25;
constexpr int kJoinSlackMs = 3000;

QStringList outputLines(const QString& out)
{
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// nmcli prints "--" for a value that is not there, outside terse mode.
QString value(const QString& text)
{
    const QString v = text.trimmed();
    return v == QLatin1String("--") ? QString() : v;
}

} // namespace

QStringList splitTerse(const QString& line)
{
    QStringList fields;
    QString field;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\') && i + 1 < line.size()) {
            field += line.at(++i);
        } else if (c == QLatin1Char(':')) {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return fields;
}

std::unique_ptr<NmcliWifi> NmcliWifi::open(QString& error)
{
    // Whether nmcli runs and knows a Wi-Fi device shows at the first request.
    Q_UNUSED(error);
    return std::unique_ptr<NmcliWifi>(new NmcliWifi());
}

bool NmcliWifi::run(const QStringList& args, QString& out, QString& error, const QString& secret,
                    int timeoutMs, const QByteArray& input)
{
    QProcess nmcli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C")); // untranslated field values
    nmcli.setProcessEnvironment(env);
    nmcli.start(QStringLiteral("nmcli"), args, input.isEmpty() ? QIODevice::ReadOnly : QIODevice::ReadWrite);
    if (!nmcli.waitForStarted()) {
        error = QStringLiteral("NetworkManager's nmcli cannot be run: %1").arg(nmcli.errorString());
        return false;
    }
    if (!input.isEmpty()) {
        // The end of input follows: should nmcli ask again (a refused password), it ends at
        // once instead of waiting for an answer until the time limit.
        nmcli.write(input);
        nmcli.closeWriteChannel();
    }
    if (!nmcli.waitForFinished(timeoutMs)) {
        nmcli.kill();
        nmcli.waitForFinished();
        error = QStringLiteral("nmcli did not answer within %1 ms").arg(timeoutMs);
        return false;
    }
    out = QString::fromUtf8(nmcli.readAllStandardOutput());
    if (nmcli.exitStatus() != QProcess::NormalExit || nmcli.exitCode() != 0) {
        QString why = QString::fromUtf8(nmcli.readAllStandardError()).trimmed();
        if (!secret.isEmpty())
            why.replace(secret, QStringLiteral("***"));
        why.replace(QLatin1Char('\n'), QLatin1Char(' '));
        error = why.isEmpty() ? QStringLiteral("nmcli failed with status %1").arg(nmcli.exitCode()) : why;
        return false;
    }
    return true;
}

bool NmcliWifi::device(QString& name, QString& error)
{
    if (!device_.isEmpty()) {
        name = device_;
        return true;
    }
    QString out;
    if (!run({QStringLiteral("-t"), QStringLiteral("-f"), QStringLiteral("DEVICE,TYPE"),
              QStringLiteral("device"), QStringLiteral("status")},
             out, error))
        return false;
    for (const QString& line : outputLines(out)) {
        const QStringList fields = splitTerse(line);
        if (fields.size() >= 2 && fields.at(1) == QLatin1String("wifi") && !fields.at(0).isEmpty()) {
            device_ = name = fields.at(0);
            return true;
        }
    }
    error = QStringLiteral("NetworkManager knows no Wi-Fi device");
    return false;
}

bool NmcliWifi::list(bool rescan, QVector<Network>& inRange, QString& current, QString& error)
{
    inRange.clear();
    current.clear();
    QString name, out;
    if (!device(name, error))
        return false;
    QStringList args = {QStringLiteral("-t"),
                        QStringLiteral("-f"),
                        QStringLiteral("IN-USE,SSID,CHAN,SIGNAL,SECURITY"),
                        QStringLiteral("device"),
                        QStringLiteral("wifi"),
                        QStringLiteral("list"),
                        QStringLiteral("ifname"),
                        name};
    if (!rescan)
        args << QStringLiteral("--rescan") << QStringLiteral("no");
    if (!run(args, out, error))
        return false;
    for (const QString& line : outputLines(out)) {
        const QStringList f = splitTerse(line);
        if (f.size() < 5 || f.at(1).isEmpty())
            continue; // a hidden network has no name
        if (f.at(0).trimmed() == QLatin1String("*")) {
            current = f.at(1);
            continue;
        }
        bool seen = false;
        for (const Network& n : inRange)
            seen = seen || n.ssid == f.at(1);
        if (seen)
            continue; // another access point of a network already listed
        Network n;
        n.ssid = f.at(1);
        n.channel = f.at(2).toInt();
        n.signal = f.at(3).toInt();
        n.security = value(f.at(4));
        inRange << n;
    }
    // The joined network is not among the others, whichever access point came first.
    for (int i = inRange.size() - 1; i >= 0; --i) {
        if (inRange.at(i).ssid == current)
            inRange.remove(i);
    }
    return true;
}

bool NmcliWifi::networks(QVector<Network>& inRange, QString& current, QString& error)
{
    return list(true, inRange, current, error);
}

bool NmcliWifi::current(QString& ssid, QString& error)
{
    QVector<Network> others;
    return list(false, others, ssid, error);
}

bool NmcliWifi::join(const QString& ssid, const QString& password, QString& error)
{
    // nmcli reads the password as one line through readline, which takes a control character
    // as an editing key (a tab is dropped, a line feed ends the line): it would join with
    // another password than the one given.
    for (const QChar c : password) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            error = QStringLiteral("A password with a control character cannot be handed to nmcli");
            return false;
        }
    }
    QString name, out;
    if (!device(name, error))
        return false;
    // With --ask nmcli prompts for the missing password on its standard input, a pipe only we
    // hold; on its command line any local user could read it (/proc/PID/cmdline).
    QStringList args;
    if (!password.isEmpty())
        args << QStringLiteral("--ask");
    args << QStringLiteral("--wait") << QString::number(kJoinWaitSeconds) << QStringLiteral("device")
         << QStringLiteral("wifi") << QStringLiteral("connect") << ssid << QStringLiteral("ifname") << name;
    const QByteArray input = password.isEmpty() ? QByteArray() : password.toUtf8() + '\n';
    return run(args, out, error, password, kJoinWaitSeconds * 1000 + kJoinSlackMs, input);
}

bool NmcliWifi::ipInfo(IpInfo& out, QString& error)
{
    out = IpInfo();
    QString name, text;
    if (!device(name, error))
        return false;
    if (!run({QStringLiteral("-t"), QStringLiteral("-f"),
              QStringLiteral("GENERAL.HWADDR,IP4.ADDRESS,IP4.GATEWAY"), QStringLiteral("device"),
              QStringLiteral("show"), name},
             text, error))
        return false;
    for (const QString& line : outputLines(text)) {
        // "NAME:VALUE", the name without colons; the value may be escaped.
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        const QString key = line.left(colon);
        const QString v = value(splitTerse(line.mid(colon + 1)).join(QLatin1Char(':')));
        if (key == QLatin1String("GENERAL.HWADDR")) {
            out.hardwareAddress = v.toLower();
        } else if (key.startsWith(QLatin1String("IP4.ADDRESS")) && out.address.isEmpty() && !v.isEmpty()) {
            const int slash = v.indexOf(QLatin1Char('/'));
            out.address = slash < 0 ? v : v.left(slash);
            out.mask = maskOfPrefix(slash < 0 ? 32 : v.mid(slash + 1).toInt());
        } else if (key == QLatin1String("IP4.GATEWAY")) {
            out.router = v;
        }
    }
    return true;
}

} // namespace velwifi
