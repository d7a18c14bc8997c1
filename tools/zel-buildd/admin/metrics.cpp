#include "admin/metrics.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

namespace zelbuildd {

namespace {

// Upper bounds in seconds, from a quick build to the longest time limit.
const std::vector<double> bucketBounds { 1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600, 7200 };

// The reasons a request is refused, by the status the service answers it with.
const std::map<int, const char*> refusalReasons {
    { 400, "bad_request" },
    { 403, "foreign_page" },
    { 413, "too_large" },
    { 415, "not_a_zip" },
    { 429, "too_many_waiting" },
    { 503, "busy" },
    { 507, "quota" },
};

std::string escapeLabel(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

void writeHeader(std::string* out, const char* name, const char* type, const char* help)
{
    *out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// An IPv4-mapped IPv6 address counts as the IPv4 address it holds.
bool parseAddress(const std::string& text, int* family, std::array<unsigned char, 16>* bytes)
{
    bytes->fill(0);
    if (::inet_pton(AF_INET, text.c_str(), bytes->data()) == 1) {
        *family = AF_INET;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes->data()) != 1)
        return false;
    static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (std::memcmp(bytes->data(), mapped, sizeof mapped) == 0) {
        std::memmove(bytes->data(), bytes->data() + 12, 4);
        std::memset(bytes->data() + 4, 0, 12);
        *family = AF_INET;
        return true;
    }
    *family = AF_INET6;
    return true;
}

} // namespace

std::optional<AddressFilter> AddressFilter::parse(const std::string& text, std::string* error)
{
    AddressFilter filter;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto slash = item.find('/');
        Network network;
        const auto address = item.substr(0, slash);
        if (!parseAddress(address, &network.family, &network.bytes)) {
            *error = "--metrics-from needs ADDR/PREFIX networks, not " + item;
            return std::nullopt;
        }
        const int bits = network.family == AF_INET ? 32 : 128;
        network.prefix = bits;
        if (slash != std::string::npos) {
            const auto prefix = item.substr(slash + 1);
            if (prefix.empty() || prefix.size() > 3
                || prefix.find_first_not_of("0123456789") != std::string::npos
                || std::stoi(prefix) > bits) {
                *error = "--metrics-from needs ADDR/PREFIX networks, not " + item;
                return std::nullopt;
            }
            network.prefix = std::stoi(prefix);
        }
        filter.networks_.push_back(network);
    }
    if (filter.networks_.empty()) {
        *error = "--metrics-from needs at least one network";
        return std::nullopt;
    }
    return filter;
}

bool AddressFilter::admits(const std::string& address) const
{
    int family = 0;
    std::array<unsigned char, 16> bytes {};
    if (!parseAddress(address, &family, &bytes))
        return false;
    for (const auto& network : networks_) {
        if (network.family != family)
            continue;
        const int whole = network.prefix / 8;
        const int rest = network.prefix % 8;
        const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        if (std::memcmp(bytes.data(), network.bytes.data(), whole) == 0
            && (rest == 0 || (bytes[whole] & mask) == (network.bytes[whole] & mask)))
            return true;
    }
    return false;
}

void ServiceMetrics::observe(Histogram* histogram, double seconds)
{
    histogram->counts.resize(bucketBounds.size());
    for (size_t index = 0; index < bucketBounds.size(); ++index) {
        if (seconds <= bucketBounds[index])
            ++histogram->counts[index];
    }
    histogram->sum += seconds;
    ++histogram->count;
}

void ServiceMetrics::observeTiming(BuildStatus status, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observe(status == BuildStatus::Building ? &queueWait_ : &buildTime_, seconds);
}

void ServiceMetrics::countUpload(std::int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    uploadBytes_ += static_cast<std::uint64_t>(bytes);
}

void ServiceMetrics::countReply(int status)
{
    const auto reason = refusalReasons.find(status);
    if (reason == refusalReasons.end())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusals_[reason->second];
}

void ServiceMetrics::writeHistogram(
    std::string* out, const char* name, const char* help, const Histogram& histogram)
{
    writeHeader(out, name, "histogram", help);
    for (size_t index = 0; index < bucketBounds.size(); ++index) {
        const auto count = index < histogram.counts.size() ? histogram.counts[index] : 0;
        *out += std::string(name) + "_bucket{le=\"" + number(bucketBounds[index]) + "\"} "
            + std::to_string(count) + '\n';
    }
    *out += std::string(name) + "_bucket{le=\"+Inf\"} " + std::to_string(histogram.count) + '\n';
    *out += std::string(name) + "_sum " + number(histogram.sum) + '\n';
    *out += std::string(name) + "_count " + std::to_string(histogram.count) + '\n';
}

std::string ServiceMetrics::text(const Gauges& gauges) const
{
    std::string out;
    writeHeader(&out, "zelbuildd_builds", "gauge", "Projects kept, by the state of their build.");
    for (const auto status : allBuildStatuses) {
        const auto found = gauges.builds.find(status);
        out += "zelbuildd_builds{state=\"" + statusName(status).toStdString() + "\"} "
            + std::to_string(found == gauges.builds.end() ? 0 : found->second) + '\n';
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writeHistogram(&out, "zelbuildd_queue_wait_seconds",
            "Seconds a build waited in the queue before it started.", queueWait_);
        writeHistogram(&out, "zelbuildd_build_duration_seconds",
            "Seconds a build ran, from its start to its end.", buildTime_);
        writeHeader(&out, "zelbuildd_upload_bytes_total", "counter", "Bytes of accepted uploads.");
        out += "zelbuildd_upload_bytes_total " + std::to_string(uploadBytes_) + '\n';
        writeHeader(&out, "zelbuildd_refusals_total", "counter", "Requests refused, by reason.");
        for (const auto& reason : refusalReasons) {
            const auto found = refusals_.find(reason.second);
            out += std::string("zelbuildd_refusals_total{reason=\"") + reason.second + "\"} "
                + std::to_string(found == refusals_.end() ? 0 : found->second) + '\n';
        }
    }
    writeHeader(&out, "zelbuildd_quota_used_bytes", "gauge",
        "Disk a user's projects and workspaces take, counted against the quota.");
    for (const auto& used : gauges.quotaUsed)
        out += "zelbuildd_quota_used_bytes{user=\"" + escapeLabel(used.first) + "\"} "
            + std::to_string(used.second) + '\n';
    writeHeader(&out, "zelbuildd_sessions", "gauge", "Live sessions.");
    out += "zelbuildd_sessions " + std::to_string(gauges.sessions) + '\n';
    writeHeader(&out, "zelbuildd_connections", "gauge", "Open client connections.");
    out += "zelbuildd_connections " + std::to_string(gauges.connections) + '\n';
    writeHeader(&out, "zelbuildd_lane_waiting", "gauge", "Work waiting for a thread, by lane.");
    out += "zelbuildd_lane_waiting{lane=\"unpacking\"} " + std::to_string(gauges.unpacksWaiting)
        + '\n';
    out += "zelbuildd_lane_waiting{lane=\"password_checks\"} "
        + std::to_string(gauges.passwordChecksWaiting) + '\n';
    out += "zelbuildd_lane_waiting{lane=\"builds\"} " + std::to_string(gauges.buildsWaiting) + '\n';
    return out;
}

} // namespace zelbuildd
