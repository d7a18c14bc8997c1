#ifndef ZEL_THREADENDS_H
#define ZEL_THREADENDS_H

#include <QObject>
#include <QThread>

// Counts a thread's finished() notifications as its owner receives them: the
// thread emits the signal on itself, and the queued connection to a receiver
// on the test's thread brings it over. (A QSignalSpy would be written
// directly from the other thread while the test waits on it.)
class RunEnds
{
public:
    explicit RunEnds(QThread* thread)
    {
        QObject::connect(thread, &QThread::finished, &m_receiver, [this] { ++m_count; });
    }
    int count() const { return m_count; }

private:
    QObject m_receiver;
    int m_count = 0;
};

#endif // ZEL_THREADENDS_H
