/*
 * Defines the six categories the header declares, each named after its area under vel.
 */
#include "app/shell/LogCategories.h"

Q_LOGGING_CATEGORY(lcShell, "vel.shell")
Q_LOGGING_CATEGORY(lcTools, "vel.tools")
Q_LOGGING_CATEGORY(lcConnect, "vel.connect")
Q_LOGGING_CATEGORY(lcProxy, "vel.proxy")
Q_LOGGING_CATEGORY(lcInstaller, "vel.installer")
Q_LOGGING_CATEGORY(lcPlatform, "vel.platform")
