#ifndef ZEL_PASSWORDECHO_H
#define ZEL_PASSWORDECHO_H

#include <termios.h>
#include <unistd.h>

// The one way the tools keep a typed password off the screen: echo goes off
// on a terminal for the prompt and comes back after it. Both calls are safe
// in a signal handler (they only call tcsetattr), so a handler that ends the
// process at the prompt can give the terminal back first.

// Turns echo off when `fd` is a terminal, keeping its settings in `saved`;
// false (and nothing changed) when it is none.
inline bool turnEchoOff(int fd, termios& saved)
{
    if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0)
        return false;
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(fd, TCSANOW, &quiet);
    return true;
}

// Gives the terminal its settings from before turnEchoOff() back.
inline void restoreEcho(int fd, const termios& saved)
{
    ::tcsetattr(fd, TCSANOW, &saved);
}

#endif // ZEL_PASSWORDECHO_H
