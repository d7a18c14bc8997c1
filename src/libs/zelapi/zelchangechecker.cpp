#include "zelchangechecker_p.h"

#include <climits>
#include <system_error>

namespace ZelNameSpace {
namespace Internal {

namespace {

// Files packed before the sleeping thread is woken again.
const int FilesPerWake = 64;

} // namespace

ZelChangeChecker::ZelChangeChecker(
    const QStringList& paths, const QVector<ZelSourceFacts>& facts, bool threaded)
    : m_paths(paths)
    , m_facts(facts)
    , m_wakeAt(INT_MAX)
{
    if (!threaded)
        return;
    m_queue = std::make_unique<int[]>(size_t(paths.size()));
    // Without a thread of its own, it looks at once.
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        m_queue.reset();
    }
}

ZelChangeChecker::~ZelChangeChecker()
{
    finish();
}

void ZelChangeChecker::packed(int index)
{
    if (!m_thread.joinable()) {
        check(index);
        return;
    }
    const int count = m_count.load(std::memory_order_relaxed);
    m_queue[size_t(count)] = index;
    m_count.store(count + 1);
    if (count + 1 >= m_wakeAt.load()) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_work.notify_one();
    }
}

int ZelChangeChecker::finish()
{
    if (m_thread.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing = true;
        }
        m_work.notify_one();
        m_thread.join();
    }
    return firstChanged();
}

void ZelChangeChecker::check(int index)
{
    if (firstChanged() < 0 && changedSince(m_paths.at(index), m_facts.at(index)))
        m_firstChanged.store(index, std::memory_order_release);
}

void ZelChangeChecker::run()
{
    int checked = 0;
    while (waitForWork(checked)) {
        const int count = m_count.load(std::memory_order_acquire);
        for (; checked < count && firstChanged() < 0; ++checked)
            check(m_queue[size_t(checked)]);
        if (firstChanged() >= 0)
            return;
    }
}

// The count and the wake mark are sequentially consistent: either the
// writer sees the mark, or this thread sees the count that reached it.
bool ZelChangeChecker::waitForWork(int checked)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wakeAt.store(checked + FilesPerWake);
    m_work.wait(
        lock, [this, checked] { return m_finishing || m_count.load() >= checked + FilesPerWake; });
    m_wakeAt.store(INT_MAX);
    return m_count.load() > checked;
}

} // namespace Internal
} // namespace ZelNameSpace
