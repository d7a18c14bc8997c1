#pragma once

#include "store/project.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zelbuildd {

// Status requests that wait for a change of their project (a long poll): each is answered
// once the project's status differs from the one its client saw, or its log has grown past
// the end the client has, or its wait is over. One thread of its own watches them all, so a
// waiting client holds a connection and never a thread.
class StatusWaits
{
public:
    using Clock = std::chrono::steady_clock;
    using Answer = std::function<void()>;

    // A log that grows is answered no sooner than `gather` after the request came, so a
    // chatty build gives its waiting clients a few answers a second, not one per line.
    explicit StatusWaits(std::chrono::milliseconds gather = std::chrono::milliseconds(200));
    ~StatusWaits();
    StatusWaits(const StatusWaits&) = delete;
    StatusWaits& operator=(const StatusWaits&) = delete;

    // Calls `answer` (on the watching thread, or inside the call when there is nothing to
    // wait for) once `project` is past `seen` and `logEnd`, or `wait` has passed.
    void await(std::shared_ptr<const Project> project, BuildStatus seen, qint64 logEnd,
        std::chrono::milliseconds wait, Answer answer);
    // A project's status or log changed.
    void wake();
    // Answers every waiting request at once and every later one inside its call.
    void close();

private:
    struct Waiter
    {
        std::shared_ptr<const Project> project;
        BuildStatus seen;
        qint64 logEnd;
        Clock::time_point since;
        Clock::time_point deadline;
        Answer answer;
    };
    enum class Readiness
    {
        Ready,
        Gathering,
        Waiting
    };

    Readiness readiness(const Waiter& waiter, Clock::time_point now) const;
    void watch();

    const std::chrono::milliseconds gather_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<Waiter> waiters_;
    bool changed_ = false;
    bool closed_ = false;
    std::thread thread_;
};

} // namespace zelbuildd
