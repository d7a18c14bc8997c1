#ifndef ZELLOGGING_P_H
#define ZELLOGGING_P_H

#include <QLoggingCategory>

// The library's one logging category ("zelapi"): its trace lines are debug
// messages that a host or a test can switch off with a filter rule.
Q_DECLARE_LOGGING_CATEGORY(lcZelApi)

#endif // ZELLOGGING_P_H
