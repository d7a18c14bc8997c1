/*
 * Signs in, fetches the user's builds with one GET and prints them as a table, with the same data
 * going into the JSON result. begin() only starts the chain: the sign-in leads to the request, and
 * its answer arrives in show(), which ends the command by finish() or leaves through failed().
 */
#include "listcommand.h"

#include "console.h"
#include "session.h"

#include <zelnetworkaccessmanager.h>

#include <QDateTime>
#include <QJsonArray>
#include <QVariantList>

namespace {

// A missing or unreadable time becomes "-", so the column is not left blank. A time without a zone
// is taken as local already.
QString localTime(const QString& iso)
{
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-");
}

} // namespace

ListCommand::ListCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("list"), parent)
{
}

void ListCommand::begin()
{
    signInThen([this] {
        m_console.step(QStringLiteral("list"));
        auto* client = m_session.client();
        const QString url = m_session.serviceUrl(QStringLiteral("/projects"));
        m_session.call(
            this, [client, url](int id) { client->get(id, url); }, [this](const Answer& answer) { show(answer); });
    });
}

void ListCommand::show(const Answer& answer)
{
    // Asked before the general failed() check, so that this one answer gets its own explanation.
    if (answer.httpStatus == 404 && serviceText(answer) == QLatin1String("not found")) {
        finish(ExitProtocol, QStringLiteral("the build service at %1 does not list builds (HTTP 404); it may be "
                                            "older than this zel")
                                 .arg(m_options.serviceUrl));
        return;
    }
    if (failed(answer, { QStringLiteral("build service"), QStringLiteral("listing your builds") }))
        return;
    const QVariantList projects = answer.value.toMap().value(QStringLiteral("projects")).toList();
    QJsonArray list;
    // With no builds the loop below does nothing, and the result still carries an empty "projects"
    // array.
    if (projects.isEmpty())
        m_console.info(QStringLiteral("the build service holds no builds of %1").arg(m_options.user));
    else
        m_console.output(QStringLiteral("%1  %2  %3  %4  %5")
                             .arg(QStringLiteral("ID"), -32)
                             .arg(QStringLiteral("STATUS"), -8)
                             .arg(QStringLiteral("CREATED"), -16)
                             .arg(QStringLiteral("TARGET"), -12)
                             .arg(QStringLiteral("NAME")));
    // Rows keep the order the service sent. Negative widths pad on the right; a longer value is
    // not cut, it pushes the rest along.
    for (const QVariant& entry : projects) {
        const QVariantMap project = entry.toMap();
        const auto text = [&project](const char* key) { return printable(project.value(QLatin1String(key)).toString()); };
        m_console.output(QStringLiteral("%1  %2  %3  %4  %5")
                             .arg(text("project"), -32)
                             .arg(text("status"), -8)
                             .arg(localTime(text("created")), -16)
                             .arg(QString(text("os") + QLatin1Char(' ') + text("qt")), -12)
                             .arg(text("name")));
        // The JSON takes the service's whole entry, not the texts made printable for the table.
        list.append(QJsonObject::fromVariantMap(project));
    }
    m_result.insert(QStringLiteral("projects"), list);
    finish(ExitOk);
}
