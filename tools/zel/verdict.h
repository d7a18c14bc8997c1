#ifndef ZEL_VERDICT_H
#define ZEL_VERDICT_H

#include "exitstatus.h"

#include <QString>

struct Answer;
struct Options;

// What a request was for, so that a failure can say what failed.
struct Purpose
{
    QString peer;        // "build service" or "portal"
    QString action;      // e.g. "listing the targets"
    bool wantsJson = true;
};

// How a finished request went: ExitOk, or the exit status with a text that
// says what failed, why, and what to do next.
struct Verdict
{
    int status = ExitOk;
    QString text;

    bool failed() const { return status != ExitOk; }
};

// The one place that maps a response to an exit status.
Verdict verdictOf(const Answer& answer, const Purpose& purpose, const Options& options);

// The service's own words in a reply: the "error" member of a JSON reply,
// else the body text, shortened.
QString serviceText(const Answer& answer);

#endif // ZEL_VERDICT_H
