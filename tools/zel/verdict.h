#ifndef ZEL_VERDICT_H
#define ZEL_VERDICT_H

#include "exitstatus.h"

#include <QList>
#include <QString>

class QSslCertificate;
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
    // The proxy failed in a way Qt does not explain (it hides the proxy's
    // status): the address the request went to through it, so that the
    // proxy itself can be asked for a tunnel there (see ProxyProbe); empty
    // when there is nothing to ask.
    QString askProxyFor {};

    bool failed() const { return status != ExitOk; }
};

// The one place that maps a response to an exit status.
Verdict verdictOf(const Answer& answer, const Purpose& purpose, const Options& options);

// The service's own words in a reply: the "error" member of a JSON reply,
// else the body text, shortened.
QString serviceText(const Answer& answer);

// The option a peer's address comes from: --portal, or --service when the
// portal is the service's own (its default).
QString settingOf(const QString& peer, const Options& options);

// "no PEM certificate" and friends: false with the reason when the --ca-file
// setting names nothing usable.
bool readCaFile(const QString& path, const QString& source, QList<QSslCertificate>& certificates,
                QString& error);

#endif // ZEL_VERDICT_H
