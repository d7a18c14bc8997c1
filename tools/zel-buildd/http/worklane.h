#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelbuildd {

// Threads of their own for one kind of heavy work (unpacking uploads, checking passwords),
// so light requests never wait behind it. The queue is bounded, and tasks that share a
// non-empty key run one at a time, in the order they came: one user's many uploads take
// one thread, never all.
class WorkLane
{
public:
    WorkLane(int threads, size_t maxWaiting);
    // Runs what is still queued, then ends the threads.
    ~WorkLane();
    WorkLane(const WorkLane&) = delete;
    WorkLane& operator=(const WorkLane&) = delete;

    // False, and the task dropped, when `maxWaiting` tasks already wait. A task still
    // waiting when the lane closes gets `dropped` called instead.
    bool submit(
        const std::string& key, std::function<void()> task, std::function<void()> dropped = {});
    // Lets the running tasks finish and drops the waiting ones; later ones are refused.
    void close();
    size_t waiting();

private:
    struct Task
    {
        std::string key;
        std::function<void()> run;
        std::function<void()> dropped;
    };

    void work();
    // The first waiting task whose key runs nowhere; false when there is none.
    bool takeNext(Task* task);

    const size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> waiting_;
    std::multiset<std::string> running_;
    bool stopping_ = false;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

} // namespace zelbuildd
