#pragma once

#include "store/project.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelbuildd {

// The networks (ADDR/PREFIX, comma-separated; a bare address is one host) whose clients may
// read /metrics.
class AddressFilter
{
public:
    static std::optional<AddressFilter> parse(const std::string& text, std::string* error);
    bool admits(const std::string& address) const;

private:
    struct Network
    {
        int family = 0;
        std::array<unsigned char, 16> bytes {};
        int prefix = 0;
    };
    std::vector<Network> networks_;
};

// The service's counters and histograms in the Prometheus text format. Nothing in it names
// a password, cookie, session, file or path; user names appear as labels of the quota.
class ServiceMetrics
{
public:
    // What the page shows as it is now, gathered when it is asked for.
    struct Gauges
    {
        std::map<BuildStatus, int> builds;
        std::vector<std::pair<std::string, std::int64_t>> quotaUsed;
        size_t sessions = 0;
        size_t connections = 0;
        size_t unpacksWaiting = 0;
        size_t passwordChecksWaiting = 0;
        size_t buildsWaiting = 0;
    };

    // Building: the seconds it waited in the queue; Finished or Failed: the seconds it ran.
    void observeTiming(BuildStatus status, double seconds);
    void countUpload(std::int64_t bytes);
    // A refused request, by the status it was answered with.
    void countReply(int status);
    std::string text(const Gauges& gauges) const;

private:
    struct Histogram
    {
        std::vector<std::uint64_t> counts;
        double sum = 0;
        std::uint64_t count = 0;
    };
    static void observe(Histogram* histogram, double seconds);
    static void writeHistogram(
        std::string* out, const char* name, const char* help, const Histogram& histogram);

    mutable std::mutex mutex_;
    Histogram queueWait_;
    Histogram buildTime_;
    std::uint64_t uploadBytes_ = 0;
    std::map<std::string, std::uint64_t> refusals_;
};

} // namespace zelbuildd
