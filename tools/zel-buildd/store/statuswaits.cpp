#include "store/statuswaits.h"

#include <algorithm>
#include <vector>

namespace zelbuildd {

StatusWaits::StatusWaits(std::chrono::milliseconds gather)
    : gather_(gather)
    , thread_([this] { watch(); })
{
}

StatusWaits::~StatusWaits()
{
    close();
    thread_.join();
}

void StatusWaits::await(std::shared_ptr<const Project> project, BuildStatus seen, qint64 logEnd,
    std::chrono::milliseconds wait, Answer answer)
{
    const auto now = Clock::now();
    Waiter waiter { std::move(project), seen, logEnd, now, now + wait, std::move(answer) };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_ && wait.count() > 0 && readiness(waiter, now) != Readiness::Ready) {
            waiters_.push_back(std::move(waiter));
            changed_ = true;
            wake_.notify_all();
            return;
        }
    }
    waiter.answer();
}

void StatusWaits::wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiters_.empty())
            return;
        changed_ = true;
    }
    wake_.notify_all();
}

void StatusWaits::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
}

StatusWaits::Readiness StatusWaits::readiness(const Waiter& waiter, Clock::time_point now) const
{
    const auto progress = waiter.project->progress();
    if (progress.status != waiter.seen || hasEnded(progress.status) || now >= waiter.deadline)
        return Readiness::Ready;
    if (progress.logEnd <= waiter.logEnd)
        return Readiness::Waiting;
    return now >= waiter.since + gather_ ? Readiness::Ready : Readiness::Gathering;
}

void StatusWaits::watch()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        std::vector<Answer> due;
        auto nextLook = Clock::time_point::max();
        for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
            const auto ready = closed_ ? Readiness::Ready : readiness(*waiter, now);
            if (ready == Readiness::Ready) {
                due.push_back(std::move(waiter->answer));
                waiter = waiters_.erase(waiter);
                continue;
            }
            nextLook = std::min(nextLook,
                ready == Readiness::Gathering ? waiter->since + gather_ : waiter->deadline);
            ++waiter;
        }
        changed_ = false;
        if (!due.empty()) {
            // Answers go out without the lock: a reply may take a while to hand over.
            lock.unlock();
            for (const auto& answer : due)
                answer();
            lock.lock();
            continue;
        }
        if (closed_)
            return;
        if (nextLook == Clock::time_point::max())
            wake_.wait(lock, [this] { return changed_ || closed_; });
        else
            wake_.wait_until(lock, nextLook, [this] { return changed_ || closed_; });
    }
}

} // namespace zelbuildd
