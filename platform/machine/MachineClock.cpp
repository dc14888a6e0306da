#include "platform/machine/MachineClock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vorn::platform {

std::int64_t monotonicNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

class MonotonicClock final : public MachineClock {
  public:
    explicit MonotonicClock(std::int64_t epochNs) : epoch_(epochNs) {}
    std::int64_t nowNs() const override { return monotonicNowNs() - epoch_; }

  private:
    std::int64_t epoch_;
};

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// The file holds "<boot id> <epoch ns>". Returns the epoch when it belongs to this boot.
bool readEpoch(const std::filesystem::path& file, const std::string& boot, std::int64_t& epoch) {
    std::ifstream in(file);
    std::string id;
    long long ns = 0;
    if (!(in >> id >> ns) || id != boot || ns < 0 || ns > monotonicNowNs()) {
        return false;
    }
    epoch = ns;
    return true;
}

}  // namespace

std::shared_ptr<MachineClock> MachineClock::monotonic() {
    return std::make_shared<MonotonicClock>(monotonicNowNs());
}

std::shared_ptr<MachineClock> MachineClock::shared(const std::filesystem::path& stateFolder) {
    const auto file = stateFolder / "machine-epoch";
    const std::string boot = bootId();
    std::int64_t epoch = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (readEpoch(file, boot, epoch)) {
            return std::make_shared<MonotonicClock>(epoch);
        }
        // Write a candidate beside it and link it into place: exactly one process wins, the
        // others read the winner's epoch. A stale file (earlier boot) is renamed away first.
        const auto temp = stateFolder / ("machine-epoch." + std::to_string(getpid()) + ".tmp");
        {
            std::ofstream out(temp, std::ios::trunc);
            out << boot << ' ' << monotonicNowNs() << '\n';
            if (!out) {
                throw std::runtime_error("cannot write " + temp.string());
            }
        }
        ::chmod(temp.c_str(), 0644);
        if (::link(temp.c_str(), file.c_str()) != 0 && errno == EEXIST) {
            std::int64_t other = 0;
            if (!readEpoch(file, boot, other)) {
                // A file from an earlier boot or a half-written one: replace it atomically.
                std::error_code ec;
                std::filesystem::file_time_type stamp = std::filesystem::last_write_time(file, ec);
                (void)stamp;
                std::ifstream check(file);
                std::string id;
                check >> id;
                if (!id.empty() && id != boot) {
                    std::rename(temp.c_str(), file.c_str());
                }
            }
        }
        std::error_code ec;
        std::filesystem::remove(temp, ec);
    }
    throw std::runtime_error("the machine epoch in " + file.string() + " cannot be established");
}

}  // namespace vorn::platform
