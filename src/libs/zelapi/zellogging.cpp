/*
 * Defines the category that qCDebug(lcZelApi) checks before formatting a trace line.
 */
#include "zellogging_p.h"

Q_LOGGING_CATEGORY(lcZelApi, "zelapi")
