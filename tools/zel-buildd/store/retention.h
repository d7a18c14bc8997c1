#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelbuildd {

class ProjectRegistry;

// Removes ended projects once they are older than the retention time, on a thread of its
// own that looks every quarter of that time (at least each second, at most each minute).
class RetentionSweeper
{
public:
    RetentionSweeper(ProjectRegistry* projects, std::chrono::seconds keep);
    ~RetentionSweeper();
    RetentionSweeper(const RetentionSweeper&) = delete;
    RetentionSweeper& operator=(const RetentionSweeper&) = delete;

    void stop();

private:
    void run();

    ProjectRegistry* projects_;
    const std::chrono::seconds keep_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace zelbuildd
