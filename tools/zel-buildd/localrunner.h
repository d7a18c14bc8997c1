#pragma once

#include "buildrunner.h"

namespace zelbuildd {

class BuildGroup;
class Sandbox;

// Runs each step as a sandboxed child process of the service, on this machine, without a
// shell; a step that runs past the deadline or over the disk limit is killed with every
// process it started.
class LocalRunner : public BuildRunner
{
public:
    explicit LocalRunner(const Sandbox& sandbox);

    std::optional<QString> probe() override;
    QString run(const BuildJob& job, const std::atomic<bool>& stopping) override;

private:
    // Empty on success, otherwise the reason for the log.
    QString runStep(const BuildJob& job, const BuildStep& step, const std::atomic<bool>& stopping,
        const BuildGroup* group);

    const Sandbox& sandbox_;
};

} // namespace zelbuildd
