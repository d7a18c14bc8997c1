#ifndef ZEL_CONSOLE_H
#define ZEL_CONSOLE_H

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QTextStream>

// Everything the tool tells its user. On a terminal, transfers show a
// progress bar and builds a live status line; otherwise each event is one
// plain line. With --json or --json-events the human output goes to stderr:
// stdout then holds only the final JSON document, or one event a line.
// Text that came from a service is shown without its control characters.
class Console
{
public:
    enum class Mode { Human, Json, JsonEvents };
    explicit Console(Mode mode);

    bool isInteractive() const { return m_interactive; }
    void info(const QString& line);
    void error(const QString& line);
    void step(const QString& name);
    void progress(const QString& label, qint64 done, qint64 total);
    void progressDone(const QString& label, qint64 total);
    void status(const QString& text);
    void logLines(const QString& text);
    void finishStatus();
    void result(const QJsonObject& result);

private:
    void clearLiveLine();
    void event(QJsonObject event);

    Mode m_mode;
    bool m_interactive;
    QTextStream m_out;
    QTextStream m_err;
    bool m_liveLine = false;
    QString m_progressLabel;
    QElapsedTimer m_progressClock;
    QElapsedTimer m_lastProgress;
};

QString humanSize(qint64 bytes);
// The text with every control character but line feed and tab removed, so
// that a service cannot move the cursor, set the title or clear the screen.
QString printable(const QString& text);

#endif // ZEL_CONSOLE_H
