#pragma once

#include "project.h"
#include "sandbox.h"

#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>

namespace zelbuildd {

// Runs project builds on a pool of its own, off the HTTP threads: configure, build and
// install as child processes without a shell, then packs the staged files for download.
class BuildQueue
{
public:
    BuildQueue(int jobs, std::chrono::seconds timeLimit, const Sandbox& sandbox);
    ~BuildQueue();

    void enqueue(const std::shared_ptr<Project>& project);
    // Drops queued builds, stops running ones and waits for their threads.
    void shutdown();

private:
    using Clock = std::chrono::steady_clock;

    struct Step
    {
        const char* name;
        QStringList argv;
    };

    void build(Project* project);
    bool runSteps(Project* project);
    // Empty on success, otherwise the reason for the log.
    QString runStep(Project* project, const Step& step, Clock::time_point deadline);
    bool packStage(Project* project, QStringList* binaries);

    QThreadPool pool_;
    const std::chrono::seconds timeLimit_;
    const Sandbox& sandbox_;
    std::atomic<bool> stopping_ { false };
};

} // namespace zelbuildd
