#include "failuresummary.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const int kLogTailLines = 20;
const int kErrorLines = 8;

QStringList linesOf(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool isErrorLine(const QString& line)
{
    static const QRegularExpression error(
        QStringLiteral("(^|[\\s:])(fatal )?error( [A-Z]+\\d+)?:|^CMake Error|undefined reference "
                       "to|^make(\\[\\d+\\])?: \\*\\*\\*|^ninja: build stopped"),
        QRegularExpression::CaseInsensitiveOption);
    return error.match(line).hasMatch();
}

} // namespace

QString failureSummary(const QString& log)
{
    const QStringList lines = linesOf(log);
    QString reason;
    QStringList errors;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("zel-buildd: ")))
            reason = line.mid(12);
        else if (errors.size() < kErrorLines && isErrorLine(line))
            errors << line;
    }
    if (errors.isEmpty()) {
        QStringList tail = lines.mid(qMax(0, lines.size() - kLogTailLines));
        tail.removeAll(QStringLiteral("zel-buildd: ") + reason);
        if (tail.isEmpty())
            return reason.isEmpty() ? QStringLiteral("the service sent no log") : reason;
        return (reason.isEmpty() ? QString() : reason + QStringLiteral("; "))
            + QStringLiteral("the log ends with:\n") + tail.join(QLatin1Char('\n'));
    }
    return (reason.isEmpty() ? QString() : reason + QStringLiteral("; "))
        + QStringLiteral("the first errors:\n") + errors.join(QLatin1Char('\n'));
}
