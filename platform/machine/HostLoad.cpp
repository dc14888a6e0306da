/*
 * Turns the cumulative per-CPU tick counters into busy shares by differencing two readings. The
 * constructor stores the first reading as the baseline, with all shares zero; a later shares()
 * call past the interval compares a new one with it, then makes that the next baseline.
 */
#include "platform/machine/HostLoad.h"

#include <fstream>
#include <sstream>

#include "platform/machine/MachineClock.h"

namespace vorn::platform {

HostLoad::HostLoad(std::string statFile) : statFile_(std::move(statFile)) {
    last_ = read();
    shares_.assign(last_.size(), 0.0);
    lastNs_ = monotonicNowNs();
}

unsigned HostLoad::cpuCount() const {
    return static_cast<unsigned>(last_.size());
}

std::vector<HostLoad::Times> HostLoad::read() const {
    std::vector<Times> result;
    std::ifstream in(statFile_);
    std::string line;
    while (std::getline(in, line)) {
        // A digit must follow "cpu", which drops the aggregate line.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        std::uint64_t v[10] = {};
        for (auto& x : v) {
            fields >> x;
        }
        // user nice system idle iowait irq softirq steal guest guest_nice
        Times t;
        // Guest time is left out because the kernel already counts it in user and nice.
        t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
        t.busy = t.total - v[3] - v[4];
        result.push_back(t);
    }
    // One idle CPU stands in for an unreadable file, so callers can take an index modulo the size.
    if (result.empty()) {
        result.push_back(Times{});
    }
    return result;
}

std::vector<double> HostLoad::shares(std::int64_t minimumIntervalNs) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = monotonicNowNs();
    if (now - lastNs_ < minimumIntervalNs) {
        return shares_;
    }
    auto current = read();
    // Old and new entries no longer pair up, so start over from zero shares.
    if (current.size() != last_.size()) {
        last_ = current;
        shares_.assign(current.size(), 0.0);
        lastNs_ = now;
        return shares_;
    }
    for (std::size_t i = 0; i < current.size(); ++i) {
        const auto total = current[i].total - last_[i].total;
        const auto busy = current[i].busy - last_[i].busy;
        // With no ticks elapsed the previous share stays; 30 busy of 40 gives 0.75.
        if (total > 0) {
            double s = static_cast<double>(busy) / static_cast<double>(total);
            shares_[i] = s < 0 ? 0 : (s > 1 ? 1 : s);
        }
    }
    last_ = std::move(current);
    lastNs_ = now;
    return shares_;
}

}  // namespace vorn::platform
