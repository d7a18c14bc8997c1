#include "store/retention.h"

#include "store/project.h"

#include <algorithm>

namespace zelbuildd {

RetentionSweeper::RetentionSweeper(ProjectRegistry* projects, std::chrono::seconds keep)
    : projects_(projects)
    , keep_(keep)
    , thread_([this] { run(); })
{
}

RetentionSweeper::~RetentionSweeper()
{
    stop();
}

void RetentionSweeper::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void RetentionSweeper::run()
{
    const auto interval = std::clamp<std::chrono::seconds>(
        keep_ / 4, std::chrono::seconds(1), std::chrono::seconds(60));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
        lock.unlock();
        const auto cutoff = QDateTime::currentDateTimeUtc().addSecs(-keep_.count());
        for (const auto& project : projects_->endedBefore(cutoff))
            projects_->remove(project->id());
        lock.lock();
    }
}

} // namespace zelbuildd
