#ifndef ZEL_CONSOLE_H
#define ZEL_CONSOLE_H

#include <QString>
#include <QTextStream>

// Everything the tool tells its user. On a terminal, transfers show a
// progress bar and builds a live status line; otherwise each event is one
// plain line. With --json the human output goes to stderr, so that stdout
// holds only the final JSON document.
class Console
{
public:
    explicit Console(bool json);

    void info(const QString& line);
    void error(const QString& line);
    void progress(const QString& label, qint64 done, qint64 total);
    void progressDone(const QString& label, qint64 total);
    void status(const QString& text);
    void logLines(const QString& text);
    void finishStatus();
    void printJson(const QByteArray& document);

private:
    void clearLiveLine();

    bool m_interactive;
    QTextStream m_out;
    QTextStream m_err;
    bool m_liveLine = false;
};

QString humanSize(qint64 bytes);

#endif // ZEL_CONSOLE_H
