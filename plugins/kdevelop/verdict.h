#ifndef ZELBUILD_VERDICT_H
#define ZELBUILD_VERDICT_H

#include <QString>

struct ServiceAnswer;
struct ServiceSettings;

// What went wrong, in the kinds zel's exit statuses tell apart.
enum class Failure {
    None,
    Settings,
    Unreachable,
    Tls,
    SignIn,
    BuildFailed,
    Packing,
    Download,
    Protocol,
    Cancelled
};

struct Verdict
{
    Failure failure = Failure::None;
    QString text;

    bool failed() const { return failure != Failure::None; }
};

// What a request was for, so that a failure can say what failed.
struct Purpose
{
    QString peer;      // "build service" or "portal"
    QString action;    // "listing the targets"
    bool wantsJson = true;
};

// The one place that turns a finished request into success or a text that
// says what failed, why and what to do next.
Verdict verdictOf(const ServiceAnswer& answer, const Purpose& purpose, const ServiceSettings& settings);

#endif // ZELBUILD_VERDICT_H
