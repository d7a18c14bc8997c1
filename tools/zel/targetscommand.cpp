#include "targetscommand.h"

#include "console.h"
#include "options.h"

#include <QJsonArray>

TargetsCommand::TargetsCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("targets"), parent)
{
}

void TargetsCommand::begin()
{
    signInThen([this] { fetchTargets([this](const QList<Target>& targets) { show(targets); }); });
}

void TargetsCommand::show(const QList<Target>& targets)
{
    if (m_options.keysOnly) {
        for (const Target& target : targets)
            m_console.output(printable(target.key));
    } else {
        showTable(targets);
    }
    QJsonArray list;
    for (const Target& target : targets)
        list.append(QJsonObject { { QStringLiteral("key"), target.key },
            { QStringLiteral("title"), target.title },
            { QStringLiteral("selection"), target.selection } });
    m_result.insert(QStringLiteral("targets"), list);
    finish(ExitOk);
}

void TargetsCommand::showTable(const QList<Target>& targets)
{
    int width = 3;
    for (const Target& target : targets)
        width = qMax(width, target.key.size());
    m_console.output(
        QStringLiteral("%1  %2").arg(QStringLiteral("KEY"), -width).arg(QStringLiteral("TITLE")));
    for (const Target& target : targets) {
        m_console.output(QStringLiteral("%1  %2").arg(target.key, -width).arg(target.title));
        m_console.detail(QStringLiteral("  selection: %1").arg(target.selection));
    }
}
