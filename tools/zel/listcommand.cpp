#include "listcommand.h"

#include "console.h"
#include "options.h"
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
        fetchBuilds([this](const QVariantList& builds) { show(chosen(builds)); },
            [this] {
                finish(ExitProtocol,
                    QStringLiteral(
                        "the build service at %1 does not list builds (HTTP 404); it may "
                        "be older than this zel")
                        .arg(m_options.serviceUrl));
            });
    });
}

// The builds --state and --limit leave, newest first as the service lists them.
QVariantList ListCommand::chosen(const QVariantList& builds) const
{
    QVariantList kept;
    for (const QVariant& build : builds) {
        if (m_options.listLimit > 0 && kept.size() == m_options.listLimit)
            break;
        const QString status = build.toMap().value(QStringLiteral("status")).toString();
        if (m_options.listStates.isEmpty() || m_options.listStates.contains(status))
            kept << build;
    }
    return kept;
}

void ListCommand::show(const QVariantList& projects)
{
    QJsonArray list;
    for (const QVariant& entry : projects)
        list.append(QJsonObject::fromVariantMap(entry.toMap()));
    m_result.insert(QStringLiteral("projects"), list);
    if (m_options.idsOnly) {
        for (const QVariant& entry : projects)
            m_console.output(printable(entry.toMap().value(QStringLiteral("project")).toString()));
    } else {
        showTable(projects);
    }
    finish(ExitOk);
}

void ListCommand::showTable(const QVariantList& projects)
{
    if (projects.isEmpty()) {
        m_console.info(m_options.listStates.isEmpty()
                ? QStringLiteral("the build service holds no builds of %1").arg(m_options.user)
                : QStringLiteral("the build service holds no builds of %1 that are %2")
                      .arg(m_options.user, m_options.listStates.join(QStringLiteral(" or "))));
        return;
    }
    m_console.output(QStringLiteral("%1  %2  %3  %4  %5")
                         .arg(QStringLiteral("ID"), -32)
                         .arg(QStringLiteral("STATUS"), -8)
                         .arg(QStringLiteral("CREATED"), -16)
                         .arg(QStringLiteral("TARGET"), -12)
                         .arg(QStringLiteral("NAME")));
    for (const QVariant& entry : projects) {
        const QVariantMap project = entry.toMap();
        const auto text = [&project](const char* key) { return printable(project.value(QLatin1String(key)).toString()); };
        m_console.output(QStringLiteral("%1  %2  %3  %4  %5")
                             .arg(text("project"), -32)
                             .arg(text("status"), -8)
                             .arg(localTime(text("created")), -16)
                             .arg(QString(text("os") + QLatin1Char(' ') + text("qt")), -12)
                             .arg(text("name")));
    }
}
