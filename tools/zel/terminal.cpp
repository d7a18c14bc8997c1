#include "terminal.h"

#include "passwordecho.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int g_wakeUp[2] = { -1, -1 };
termios g_savedInput {};
volatile sig_atomic_t g_atPrompt = 0;
volatile sig_atomic_t g_inputHidden = 0;

// A closed terminal (SIGHUP), `timeout` or a cancelled CI job (SIGTERM)
// end zel as Ctrl-C does.
const int kEndingSignals[] = { SIGINT, SIGTERM, SIGHUP };

// At the prompt the line is read outside the event loop: the signal ends zel
// here, with the terminal's echo given back first.
void endAtPrompt(int signalNumber)
{
    if (g_inputHidden)
        restoreEcho(STDIN_FILENO, g_savedInput);
    const char newline = '\n';
    (void)!write(STDERR_FILENO, &newline, 1);
    _exit(128 + signalNumber);
}

void onInterrupt(int signalNumber)
{
    const char byte = char(signalNumber);
    (void)!write(g_wakeUp[1], &byte, 1);
    // Looked at after the byte is in the pipe, while hideInput() looks into
    // the pipe after raising the flag: one of the two always sees the signal.
    if (g_atPrompt)
        endAtPrompt(signalNumber);
}

} // namespace

Terminal::Terminal(QObject* parent)
    : QObject(parent)
{
    if (pipe2(g_wakeUp, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_wakeUp[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Terminal::drain);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kEndingSignals)
        sigaction(signalNumber, &action, nullptr);
}

Terminal::~Terminal()
{
    for (const int signalNumber : kEndingSignals)
        signal(signalNumber, SIG_DFL);
    delete m_notifier;
    close(g_wakeUp[0]);
    close(g_wakeUp[1]);
    g_wakeUp[0] = g_wakeUp[1] = -1;
}

void Terminal::drain()
{
    char bytes[16];
    int signalNumber = 0;
    ssize_t got = 0;
    while ((got = read(g_wakeUp[0], bytes, sizeof bytes)) > 0) {
        if (!signalNumber)
            signalNumber = bytes[0];
    }
    emit interrupted(signalNumber ? signalNumber : SIGINT);
}

bool Terminal::hideInput()
{
    g_atPrompt = 1;
    // A signal that came just before the prompt waits in the pipe for an
    // event loop that the blocking read would hold off for good.
    char pending = 0;
    if (read(g_wakeUp[0], &pending, 1) == 1)
        endAtPrompt(pending);
    if (!turnEchoOff(STDIN_FILENO, g_savedInput))
        return false;
    g_inputHidden = 1;
    return true;
}

void Terminal::restoreInput()
{
    if (g_inputHidden)
        restoreEcho(STDIN_FILENO, g_savedInput);
    g_inputHidden = 0;
    g_atPrompt = 0;
}
