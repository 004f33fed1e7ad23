// The one place that picks the backend of the Bluetooth serial link.
#include "platform/btsocket/BtSocket.h"

// The Qt and simulator backends come later; until then there is no link to hand out.
BtSocket* createBtSocket(QObject*)
{
    return nullptr;
}

QBluetoothLocalDevice::Pairing btPairingStatus(const QBluetoothAddress&)
{
    return QBluetoothLocalDevice::Unpaired;
}
