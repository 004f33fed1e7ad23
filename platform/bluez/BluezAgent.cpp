/*
 * Implements the org.bluez.Agent1 slots. Every slot that names a device first passes through
 * mayAnswer. When mayAnswer rejects, it has already sent org.bluez.Error.Rejected as the reply, so
 * the slot's own return value goes unused. When it accepts, a void slot simply returns, which
 * BlueZ takes as approval of the request. RequestPasskey hands out the PIN only when it fits a
 * passkey.
 */
#include "platform/bluez/BluezAgent.h"

#include <QDBusMessage>

namespace velbt
{

namespace
{
const QString kRejected = QStringLiteral("org.bluez.Error.Rejected");
}

void BluezAgent::reject(const QString& why)
{
    // Once sendErrorReply has run, QDBusContext sends this error in place of the slot's normal
    // reply.
    sendErrorReply(kRejected, why);
}

bool BluezAgent::mayAnswer(const QDBusObjectPath& device)
{
    // The calledFromDBus test comes first because message() only describes a call that arrived
    // over D-Bus. Comparing the sender with the unique name bluez_ lets no other bus client read
    // the PIN.
    if (!calledFromDBus() || message().service() != bluez_) {
        reject(QStringLiteral("only BlueZ may ask this agent"));
        return false;
    }
    if (device.path() != device_) {
        reject(QStringLiteral("this agent pairs another device"));
        return false;
    }
    return true;
}

void BluezAgent::Release() {}

QString BluezAgent::RequestPinCode(const QDBusObjectPath& device)
{
    if (!mayAnswer(device))
        return {};
    return pin_;
}

void BluezAgent::DisplayPinCode(const QDBusObjectPath& device, const QString&)
{
    // The result is ignored: a rejection is already sent, and acceptance is the empty reply.
    mayAnswer(device);
}

quint32 BluezAgent::RequestPasskey(const QDBusObjectPath& device)
{
    if (!mayAnswer(device))
        return 0;
    // A passkey is six decimal digits at most; a PIN that is not such a number cannot be one.
    bool ok = pin_.size() <= 6;
    for (const QChar c : pin_)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!ok) {
        reject(QStringLiteral("the PIN is not a passkey"));
        return 0;
    }
    // For example, "0042" gives 42, while "1234567" fails the length test and "12a4" fails the
    // digit test.
    return pin_.toUInt();
}

void BluezAgent::DisplayPasskey(const QDBusObjectPath& device, quint32, quint16)
{
    mayAnswer(device);
}

void BluezAgent::RequestConfirmation(const QDBusObjectPath& device, quint32)
{
    mayAnswer(device);
}

void BluezAgent::RequestAuthorization(const QDBusObjectPath& device)
{
    mayAnswer(device);
}

void BluezAgent::AuthorizeService(const QDBusObjectPath& device, const QString&)
{
    mayAnswer(device);
}

void BluezAgent::Cancel() {}

} // namespace velbt
