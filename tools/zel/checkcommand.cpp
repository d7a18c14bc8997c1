#include "checkcommand.h"

#include "console.h"
#include "options.h"
#include "proxyprobe.h"
#include "replyfailure.h"
#include "serviceaddress.h"
#include "session.h"
#include "signin.h"
#include "socketstep.h"

#include <zelnetworkaccessmanager.h>

#include <QNetworkProxy>
#include <QUrl>

using namespace ZelNameSpace::Internal;

namespace {

QUrl serviceUrlOf(const Options& options)
{
    return QUrl(options.serviceUrl);
}

} // namespace

CheckCommand::CheckCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("check"), parent)
{
}

void CheckCommand::begin()
{
    QString problem;
    if (!m_session.setUp(problem)) {
        finish(ExitUsage, problem);
        return;
    }
    probe();
}

void CheckCommand::report(const QString& name, bool passed, const QString& detail)
{
    m_console.output(
        QStringLiteral("%1: %2 (%3)")
            .arg(name, passed ? QStringLiteral("passed") : QStringLiteral("failed"), detail));
    m_checks.insert(name, QJsonObject { { QStringLiteral("passed"), passed }, { QStringLiteral("detail"), printable(detail) } });
    m_allPassed = m_allPassed && passed;
}

void CheckCommand::probe()
{
    m_console.step(QStringLiteral("probe"));
    // By the application proxy the set-up chose, as any socket of zel goes.
    probeService(this, serviceUrlOf(m_options), QNetworkProxy::DefaultProxy,
        [this](bool passed, const QString& detail) {
            report(QStringLiteral("probe"), passed, detail);
            if (!passed)
                m_firstFailure = ExitUnreachable;
            checkProxy();
        });
}

// The proxy is asked to open a tunnel to the service (or the portal), as
// zel's requests would go through it; a proxy that no request of zel's
// would use (both on loopback) is not tried.
void CheckCommand::checkProxy()
{
    m_console.step(QStringLiteral("proxy"));
    if (m_options.proxy == QLatin1String("none")) {
        report(QStringLiteral("proxy"), true, QStringLiteral("none: connections go direct"));
        checkTls();
        return;
    }
    if (QNetworkProxy::applicationProxy().type() == QNetworkProxy::NoProxy) {
        report(QStringLiteral("proxy"), true, QStringLiteral("the system names no proxy: connections go direct"));
        checkTls();
        return;
    }
    const QUrl service = serviceUrlOf(m_options);
    const QUrl portal(m_options.portalUrl);
    const QUrl peer = sentThroughProxy(service) ? service
        : sentThroughProxy(portal)              ? portal
                                                : QUrl();
    if (peer.isEmpty()) {
        report(QStringLiteral("proxy"), true,
            QStringLiteral("not used: the build service at %1 and its portal are on loopback, "
                           "which zel reaches "
                           "directly whatever the proxy setting")
                .arg(hostAndPortOf(service)));
        checkTls();
        return;
    }
    auto* probe = new ProxyProbe(m_options, this);
    probe->start(peer, [this](const ProxyProbe::Result& result) {
        report(QStringLiteral("proxy"), result.passed, result.detail);
        if (!result.passed && m_firstFailure == ExitOk)
            m_firstFailure = ExitUnreachable;
        checkTls();
    });
}

void CheckCommand::checkTls()
{
    m_console.step(QStringLiteral("tls"));
    const QUrl service = serviceUrlOf(m_options);
    if (service.scheme() != QLatin1String("https")) {
        report(QStringLiteral("tls"), false,
            QStringLiteral("%1 is plain %2: nothing is encrypted")
                .arg(hostAndPortOf(service), service.scheme()));
        m_firstFailure = m_firstFailure ? m_firstFailure : ExitTls;
        checkSignIn();
        return;
    }
    auto* client = m_session.client();
    m_session.call(
        this, [this, client](int id) { client->get(id, m_session.serviceUrl(QStringLiteral("/properties"))); },
        [this, service](const Answer& answer) {
            if (answer.httpStatus != 0) {
                report(QStringLiteral("tls"), true,
                    QStringLiteral("https to %1, certificate trusted").arg(hostAndPortOf(service)));
            } else {
                const Verdict verdict = verdictOf(answer, { QStringLiteral("build service"),
                                                            QStringLiteral("opening TLS") }, m_options);
                report(QStringLiteral("tls"), false, verdict.text);
                m_firstFailure = m_firstFailure ? m_firstFailure : verdict.status;
            }
            checkSignIn();
        });
}

void CheckCommand::checkSignIn()
{
    m_console.step(QStringLiteral("sign-in"));
    saySigningIn();
    auto* signIn = new SignIn(m_session, this);
    signIn->start(
        [this] {
            report(QStringLiteral("sign-in"), true, QStringLiteral("signed in as ") + m_options.user);
            conclude();
        },
        [this](const Verdict& verdict) {
            report(QStringLiteral("sign-in"), false, verdict.text);
            m_firstFailure = m_firstFailure ? m_firstFailure : verdict.status;
            conclude();
        });
}

void CheckCommand::conclude()
{
    m_result.insert(QStringLiteral("checks"), m_checks);
    if (m_allPassed)
        finish(ExitOk);
    else
        finish(m_firstFailure ? m_firstFailure : ExitUnreachable, QStringLiteral("some checks failed"));
}
