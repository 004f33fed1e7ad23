// VelProxyPrint's own main(), built into the person program under another name: the person
// plays at the very program a user runs.
#define main velProxyPrintMain
#include "app/main.cpp"
