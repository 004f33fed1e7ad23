#pragma once

#include <QSharedPointer>
#include <QString>

// proxyType of a printer proxied over Bluetooth, the only kind that occurs.
constexpr int kProxyTypeBluetooth = 2;

// One proxied printer: a CUPS queue whose jobs a bridge carries from a local TCP port to
// the printer's Bluetooth serial link. Shared by the configuration, the manager and the
// printer's bridge.
struct PrinterConfigInfo
{
    QString printerName;   // CUPS queue name; the key everywhere
    QString model;         // model chosen at install, or the queue's printer-info when reloaded
    QString targetAddress; // Bluetooth address, six hex pairs with colons
    int proxyType = 0;     // kProxyTypeBluetooth, the only kind in use
    QString hostAddress;   // address the bridge listens on; empty when reloaded
    int hostPort = 0;      // the bridge's TCP port
};

using PrinterConfigInfoPtr = QSharedPointer<PrinterConfigInfo>;
