#ifndef ZEL_HELPTEXT_H
#define ZEL_HELPTEXT_H

#include <QList>
#include <QString>
#include <QStringList>

// What `zel --help`, `zel help COMMAND` and the manual page say: one table of
// commands and one of options, so the three never disagree.
struct CommandHelp
{
    QString name;
    QString argument;     // the one positional argument, or empty
    QString summary;      // one line, lower case, no full stop
    QString details;      // paragraphs, or empty
    QString examples;     // lines, each a command
};

struct OptionHelp
{
    QStringList names;    // e.g. {"q", "quiet"}
    QString valueName;    // empty for a switch
    QString description;
    QStringList commands; // the commands that take it; empty: every command
    bool hidden = false;

    bool appliesTo(const QString& command) const { return commands.isEmpty() || commands.contains(command); }
};

const QList<CommandHelp>& commandHelp();
const QList<OptionHelp>& optionHelp();
const CommandHelp* commandNamed(const QString& name);
const OptionHelp* optionNamed(const QString& name);
QStringList commandNames();

QString generalHelpText(const QString& configFile);
QString commandHelpText(const CommandHelp& command);
// The same in roff, for man(1).
QString manPage();

#endif // ZEL_HELPTEXT_H
