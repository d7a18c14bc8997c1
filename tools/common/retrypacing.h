#ifndef ZEL_RETRYPACING_H
#define ZEL_RETRYPACING_H

#include <QtGlobal>

// How long a host waits before it asks a service that does not answer
// again: 1, 2, 4 and then every 8 seconds, the last question as the time
// it may wait ends.
class RetryPacing
{
public:
    // A new silence starts over at the shortest pause.
    void restart() { m_nextMsec = kFirstMsec; }

    // The pause before the next question, at most the time left.
    int nextPauseMsec(qint64 leftMsec)
    {
        const int pause = int(qMin<qint64>(m_nextMsec, leftMsec));
        m_nextMsec = qMin(2 * m_nextMsec, kLongestMsec);
        return pause;
    }

private:
    static constexpr int kFirstMsec = 1000;
    static constexpr int kLongestMsec = 8000;
    int m_nextMsec = kFirstMsec;
};

#endif // ZEL_RETRYPACING_H
