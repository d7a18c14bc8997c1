#ifndef ZELCHANGECHECKER_P_H
#define ZELCHANGECHECKER_P_H

#include "zelsourcefacts_p.h"

#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ZelNameSpace {
namespace Internal {

// Tells whether the regular files the writer has packed have changed since
// the run first looked at them. Looking costs a path lookup per file, about
// as much as writing a tiny entry, so with worker threads it is done on a
// thread of its own, a few files behind the writer; otherwise at once. A
// file is looked at only once the writer has packed it, never earlier, so a
// change made while the writer waited for a source before it is seen either
// way.
class ZelChangeChecker
{
public:
    // paths and facts are the run's, in list order; both must outlive the
    // checker.
    ZelChangeChecker(const QStringList& paths, const QVector<ZelSourceFacts>& facts, bool threaded);
    ~ZelChangeChecker();
    ZelChangeChecker(const ZelChangeChecker&) = delete;
    ZelChangeChecker& operator=(const ZelChangeChecker&) = delete;

    // The writer has packed the regular file at index; indices come in
    // increasing order.
    void packed(int index);
    // The first packed file found changed so far, or -1; never waits.
    int firstChanged() const { return m_firstChanged.load(std::memory_order_acquire); }
    // Waits until every packed file has been looked at; the first found
    // changed, or -1. Nothing may be packed after it.
    int finish();

private:
    void check(int index);
    void run();
    bool waitForWork(int checked);

    const QStringList& m_paths;
    const QVector<ZelSourceFacts>& m_facts;
    std::atomic<int> m_firstChanged { -1 };

    // The writer appends to the queue and then raises the count; the thread
    // sleeps until the count reaches wakeAt, so the writer wakes it once per
    // run of files, not once per file. A plain array: a std::vector's
    // out-of-line members would leave the library as exported symbols.
    std::unique_ptr<int[]> m_queue;
    std::atomic<int> m_count { 0 };
    std::atomic<int> m_wakeAt;
    std::mutex m_mutex;
    std::condition_variable m_work;
    bool m_finishing = false;
    std::thread m_thread;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELCHANGECHECKER_P_H
