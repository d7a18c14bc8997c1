#ifndef ZEL_CONSOLE_H
#define ZEL_CONSOLE_H

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTextStream>

// Everything the tool tells its user. On a terminal, transfers show a
// progress bar and builds a live status line; otherwise each event is one
// plain line. With --json or --json-events there is no human output: stdout
// holds only the final JSON document (warnings in it), or one event a line,
// and stderr only the error that ends the command.
// Text that came from a service is shown without its control characters.
class Console
{
public:
    enum class Mode { Human, Json, JsonEvents };
    enum class Detail { Quiet, Normal, Verbose };
    explicit Console(Mode mode, Detail detail = Detail::Normal);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Qt's own warnings (and the library's) become this console's warnings,
    // so that they too start with "zel:" and stay out of the JSON output;
    // debug lines reach standard error only in the human output.
    void takeQtMessages();

    // A live line (\r and escape codes) only on a terminal that is not TERM=dumb.
    bool isInteractive() const { return m_interactive; }
    // What the user asked for (a table, a listing): shown even with --quiet.
    void output(const QString& line);
    // The command's result: `line`, or with --quiet `bare` alone (a saved
    // path, a state) for a script to read; an empty one is not shown.
    void outcome(const QString& line, const QString& bare);
    // How it goes: left out with --quiet.
    void info(const QString& line);
    // Addresses and selections: shown with --verbose only.
    void detail(const QString& line);
    void warning(const QString& line);
    void error(const QString& line);
    // The service has the build: its id, as early as it is known, and its
    // state ("queued (2 ahead)").
    void started(const QString& projectId, const QString& state);
    void step(const QString& name);
    void progress(const QString& label, qint64 done, qint64 total);
    // The transfer's lasting line; `bare` as for outcome().
    void progressDone(const QString& label, qint64 total, const QString& bare = QString());
    void status(const QString& text);
    // A status worth a live line on a terminal only: a plain output gets the
    // lasting line that follows it.
    void liveStatus(const QString& text);
    void logLines(const QString& text);
    void finishStatus();
    void result(const QJsonObject& result);

private:
    static void routeQtMessage(
        QtMsgType type, const QMessageLogContext& context, const QString& text);
    void clearLiveLine();
    void event(QJsonObject event);
    void showLine(const QString& line);

    Mode m_mode;
    Detail m_detail;
    bool m_interactive;
    bool m_colour;
    QTextStream m_out;
    QTextStream m_err;
    bool m_liveLine = false;
    QString m_progressLabel;
    QElapsedTimer m_progressClock;
    qint64 m_progressStart = 0;
    QElapsedTimer m_lastProgress;
    QStringList m_warnings;
};

// "1 file", "3 files".
QString counted(qint64 count, const QString& singular, const QString& plural);
// Colour is for terminals whose user has not turned it off (NO_COLOR,
// TERM=dumb).
bool colourWanted(int fd);
// The text with every control character but line feed and tab removed, so
// that a service cannot move the cursor, set the title or clear the screen.
QString printable(const QString& text);

#endif // ZEL_CONSOLE_H
