#ifndef ZEL_TERMINAL_H
#define ZEL_TERMINAL_H

#include <QObject>

class QSocketNotifier;

// Ctrl-C and the terminal. SIGINT, SIGTERM and SIGHUP reach the event loop
// as the signal interrupted(); while a password is being read without echo
// (outside the event loop), the handler itself turns echo back on and ends
// the process with status 128 + the signal's number (130 for Ctrl-C).
class Terminal : public QObject
{
    Q_OBJECT

public:
    explicit Terminal(QObject* parent = nullptr);
    ~Terminal() override;

    // A password prompt begins: echo goes off on a terminal stdin (false
    // when stdin is no terminal), and Ctrl-C ends the process at once.
    static bool hideInput();
    // The prompt is over: echo back on, Ctrl-C back to the event loop.
    static void restoreInput();

signals:
    void interrupted(int signalNumber);

private:
    void drain();

    QSocketNotifier* m_notifier = nullptr;
};

#endif // ZEL_TERMINAL_H
