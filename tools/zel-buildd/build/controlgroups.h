#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace zelbuildd {

// The control groups of one build, one per hierarchy in use (one with cgroup v2; the
// memory and the pids hierarchy with v1). The kernel holds every process in them to the
// build's memory and process limits, and knows each of them, however it was started.
class BuildGroup
{
public:
    BuildGroup(bool unified, const QStringList& folders);
    // Ends whatever still runs in the groups and removes them.
    ~BuildGroup();
    BuildGroup(const BuildGroup&) = delete;
    BuildGroup& operator=(const BuildGroup&) = delete;

    // The files a process writes "0" into to join the groups.
    QStringList joinFiles() const;
    // Processes the kernel killed for want of memory in the groups so far.
    qint64 outOfMemoryKills() const;
    // Forks the process limit refused so far.
    qint64 refusedForks() const;
    // SIGKILL to every process in the groups, until none is left or `timeoutMs` passed.
    bool killAll(int timeoutMs) const;

private:
    QString memoryFolder() const;
    QString processFolder() const;

    const bool unified_;
    const QStringList folders_;
};

// Where the builds' control groups are made: a group of this service's own below the group
// it was started in, in the v2 hierarchy when it has the memory and pids controllers, else
// in the v1 memory and pids hierarchies.
class ControlGroups
{
public:
    struct Limits
    {
        qint64 memoryBytes = 0;
        int processes = 0;
    };

    // Finds the hierarchies and makes the service's group; see missing().
    ControlGroups();
    // Removes the service's group (the builds' are gone by then).
    ~ControlGroups();
    ControlGroups(const ControlGroups&) = delete;
    ControlGroups& operator=(const ControlGroups&) = delete;

    // Empty when builds get groups of their own, else what is missing for that.
    QString missing() const { return missing_; }
    bool usable() const { return missing_.isEmpty(); }
    QString describe() const;

    // The groups of build `name` with these limits; null with `error` set when they cannot
    // be made.
    std::unique_ptr<BuildGroup> make(
        const QString& name, const Limits& limits, QString* error) const;

private:
    bool findUnified();
    bool findSeparate();

    bool unified_ = false;
    // The service's own group in each hierarchy in use (memory first with v1).
    QStringList folders_;
    QString missing_;
};

} // namespace zelbuildd
