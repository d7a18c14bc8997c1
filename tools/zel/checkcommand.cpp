#include "checkcommand.h"

#include "console.h"
#include "options.h"
#include "proxyprobe.h"
#include "session.h"
#include "signin.h"

#include <zelnetworkaccessmanager.h>

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

using namespace ZelNameSpace::Internal;

namespace {

const int kSocketStepMsec = 5000;

QUrl serviceUrlOf(const Options& options)
{
    return QUrl(options.serviceUrl);
}

quint16 portOf(const QUrl& url)
{
    return quint16(url.port(url.scheme() == QLatin1String("http") ? 80 : 443));
}

QString whereOf(const QUrl& url)
{
    return QStringLiteral("%1:%2").arg(url.host()).arg(portOf(url));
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
    m_console.info(QStringLiteral("%1: %2 (%3)").arg(name, passed ? QStringLiteral("passed") : QStringLiteral("failed"), detail));
    m_checks.insert(name, QJsonObject { { QStringLiteral("passed"), passed }, { QStringLiteral("detail"), printable(detail) } });
    m_allPassed = m_allPassed && passed;
}

void CheckCommand::watch(QTcpSocket* socket, const std::function<void(QTcpSocket*)>& connected,
                         const std::function<void(QTcpSocket*)>& answered,
                         const std::function<void(const QString&)>& failed)
{
    auto ended = std::make_shared<bool>(false);
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [socket, failed, ended] {
        if (std::exchange(*ended, true))
            return;
        socket->deleteLater();
        failed(QStringLiteral("no answer within %1 s").arg(kSocketStepMsec / 1000));
    });
    connect(socket, &QTcpSocket::connected, this, [socket, connected, ended] {
        if (!*ended)
            connected(socket);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket, failed, ended] {
        if (std::exchange(*ended, true))
            return;
        socket->deleteLater();
        failed(socket->errorString());
    });
    connect(socket, &QTcpSocket::readyRead, this, [socket, answered, ended] {
        if (answered && !*ended && socket->canReadLine()) {
            *ended = true;
            answered(socket);
        }
    });
    limit->start(kSocketStepMsec);
}

void CheckCommand::probe()
{
    m_console.step(QStringLiteral("probe"));
    const QUrl service = serviceUrlOf(m_options);
    auto* socket = new QTcpSocket(this);
    watch(socket,
          [this, service](QTcpSocket* connected) {
              connected->abort();
              connected->deleteLater();
              report(QStringLiteral("probe"), true, whereOf(service) + QStringLiteral(" accepts connections"));
              checkProxy();
          },
          nullptr,
          [this, service](const QString& reason) {
              report(QStringLiteral("probe"), false, QStringLiteral("%1: %2").arg(whereOf(service), reason));
              m_firstFailure = ExitUnreachable;
              checkProxy();
          });
    socket->connectToHost(service.host(), portOf(service));
}

// The proxy is asked to open a tunnel to the service: that shows whether it
// listens and takes the credentials, even where zel itself would not use it
// (loopback addresses are never proxied).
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
    auto* probe = new ProxyProbe(m_options, this);
    probe->start([this](const ProxyProbe::Result& result) {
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
        report(QStringLiteral("tls"), false, QStringLiteral("%1 is plain %2: nothing is encrypted")
                                                 .arg(whereOf(service), service.scheme()));
        m_firstFailure = m_firstFailure ? m_firstFailure : ExitTls;
        checkSignIn();
        return;
    }
    auto* client = m_session.client();
    m_session.call(
        this, [this, client](int id) { client->get(id, m_session.serviceUrl(QStringLiteral("/properties"))); },
        [this, service](const Answer& answer) {
            if (answer.httpStatus != 0) {
                report(QStringLiteral("tls"), true, QStringLiteral("https to %1, certificate trusted").arg(whereOf(service)));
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
