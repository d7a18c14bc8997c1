#include "http/worklane.h"

namespace zelbuildd {

WorkLane::WorkLane(int threads, size_t maxWaiting)
    : maxWaiting_(maxWaiting)
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

WorkLane::~WorkLane()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

bool WorkLane::submit(
    const std::string& key, std::function<void()> task, std::function<void()> dropped)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || waiting_.size() >= maxWaiting_)
            return false;
        waiting_.push_back({ key, std::move(task), std::move(dropped) });
    }
    wake_.notify_one();
    return true;
}

void WorkLane::close()
{
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        dropped.swap(waiting_);
    }
    for (auto& task : dropped) {
        if (task.dropped)
            task.dropped();
    }
}

bool WorkLane::takeNext(Task* task)
{
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->key.empty() || !running_.count(it->key)) {
            *task = std::move(*it);
            waiting_.erase(it);
            return true;
        }
    }
    return false;
}

void WorkLane::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Task task;
        wake_.wait(lock, [&] { return takeNext(&task) || (stopping_ && waiting_.empty()); });
        if (!task.run)
            return;
        if (!task.key.empty())
            running_.insert(task.key);
        lock.unlock();
        task.run();
        task.run = nullptr;
        lock.lock();
        if (!task.key.empty())
            running_.erase(running_.find(task.key));
        // A task of this key may wait for any thread.
        wake_.notify_all();
    }
}

size_t WorkLane::waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

} // namespace zelbuildd
