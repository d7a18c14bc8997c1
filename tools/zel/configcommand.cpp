#include "configcommand.h"

#include "console.h"
#include "options.h"

#include <QFile>
#include <QJsonArray>
#include <QSslCertificate>

ConfigCommand::ConfigCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("config"), parent)
{
}

void ConfigCommand::begin()
{
    QJsonArray settings;
    int bad = 0;
    for (SettingReport setting : configurationReport(m_options)) {
        QList<QSslCertificate> certificates;
        if (setting.key == QLatin1String("ca-file") && !setting.value.isEmpty() && setting.problem.isEmpty())
            readCaFile(setting.value, setting.source, certificates, setting.problem);
        QString line = QStringLiteral("%1 = %2 (%3)").arg(setting.key, setting.value, setting.source);
        QJsonObject entry { { QStringLiteral("key"), setting.key },
                            { QStringLiteral("value"), setting.value },
                            { QStringLiteral("source"), setting.source } };
        if (!setting.problem.isEmpty()) {
            line += QStringLiteral(": bad, ") + setting.problem;
            entry.insert(QStringLiteral("problem"), setting.problem);
            ++bad;
        }
        m_console.output(line);
        settings.append(entry);
    }
    m_console.output(QStringLiteral("configuration file: %1%2")
                         .arg(m_options.configFile,
                              QFile::exists(m_options.configFile) ? QString() : QStringLiteral(" (absent)")));
    m_result.insert(QStringLiteral("settings"), settings);
    m_result.insert(QStringLiteral("configFile"), m_options.configFile);
    if (bad > 0)
        finish(ExitUsage, QStringLiteral("%1 cannot be used").arg(counted(bad, QStringLiteral("setting"), QStringLiteral("settings"))));
    else
        finish(ExitOk);
}
