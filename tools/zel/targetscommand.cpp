#include "targetscommand.h"

#include "console.h"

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
    QJsonArray list;
    for (const Target& target : targets) {
        m_console.info(QStringLiteral("%1\t%2\t%3").arg(target.key, target.title, target.selection));
        list.append(QJsonObject { { QStringLiteral("key"), target.key },
                                  { QStringLiteral("title"), target.title },
                                  { QStringLiteral("selection"), target.selection } });
    }
    m_result.insert(QStringLiteral("targets"), list);
    finish(ExitOk);
}
