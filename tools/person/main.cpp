// velperson: VelProxyPrint with a person at its windows, for tests and the demo. It is the
// program itself (the same main, windows, proxy and icon), built beside it so that it finds
// the same tools, package and libraries; the person plays one story through the real windows
// and tells on standard output what it sees, each line beginning "person: ".
//
//   VEL_PERSON_STORY=install VEL_PERSON_ADDRESS=AA:BB:CC:DD:EE:FF velperson [program arguments]
//
// Stories (VEL_PERSON_STORY):
//   install            Install on the home page (the driver package when it is missing), choose
//                      the printer VEL_PERSON_ADDRESS from the scan, Continue, wait for its queue
//                      (told as "queue NAME"), Done.
//   uninstall          Uninstall on the home page, tick the queues VEL_PERSON_QUEUES (separated by
//                      blanks), Uninstall, Yes, wait for the removals, Done.
//   install-uninstall  install, then the installer window again from the icon's menu, then
//                      uninstall of the queue just made (or of VEL_PERSON_QUEUES).
//   uninstall-all      Uninstall, All Uninstall, Uninstall, Yes: the program ends by itself.
//   restart            remove the queues VEL_PERSON_QUEUES with lpadmin, Install, answer the
//                      restart question with Yes: the program ends and starts anew.
//   watch              tell each time the installer window is shown or hidden.
//   wifi               the Wi-Fi road: the connection-type page, its hidden Wi-Fi button, Refresh,
//                      the home network's password VEL_PERSON_WIFI_PASSWORD, Continue; wait for
//                      the road's end (told as "queue NAME" when its queue was made), Continue.
//                      The road takes loopback station addresses, as the simulator's printers have.
//                      VEL_PERSON_BROADCAST is the address discovery sends its requests to;
//                      VEL_PERSON_WIFI_TIMING shortens the road's waits, "name=ms,...": join-settle,
//                      access-point-pause, reboot-rounds (of 50 ms), status-delay, config-delay,
//                      discovery-interval, discovery-limit; each is told as "wait NAME VALUE".
//   wifi-refused       wifi up to Continue, which the window refuses with a box: stays on the page.
//   quit               Quit from the icon's menu, Yes: the program ends.
//   quit-held          quit, and then the person holds the event loop in a wait of its own that
//                      processes events, as some of the window's waits do: the forced exit ends
//                      the program (told as "holding the event loop").
// VEL_PERSON_MODEL is the printer's model (LV-730QF). With VEL_PERSON_SHOTS=DIR every page and
// box the person sees is saved there as a PNG, named with VEL_PERSON_SHOT_TAG. A step that does
// not come within its time ends the program with status 3 and the line "person: FAILED ...".
// Without VEL_PERSON_STORY the program runs as it is, so a second start of velperson speaks to
// the first like a second start of VelProxyPrint.
#include "tools/person/Person.h"

#include <QCoreApplication>

int velProxyPrintMain(int argc, char* argv[]);

int main(int argc, char* argv[])
{
    qAddPreRoutine(&Person::arm);
    return velProxyPrintMain(argc, argv);
}
