#include "platform/machine/DiscreteGpu.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "platform/machine/RecordCheck.h"

namespace vorn::platform {
namespace {

constexpr std::uint32_t kMagic = 0x44475034;       // "DGP4"
constexpr std::uint32_t kRecordMark = 0x44524344;  // never all zero, as a file made afresh is
constexpr std::size_t kHeaderBytes = 64;
// A holder keeps the file for microseconds; a wait for it is bounded all the same.
constexpr int kLockTries = 500;

struct Header {
    std::uint32_t magic;
    std::uint32_t count;
    std::uint64_t check;
};

double number(const nlohmann::json& entry, const char* name, double fallback, const std::string& where) {
    const auto it = entry.find(name);
    if (it == entry.end()) return fallback;
    if (!it->is_number()) throw ProfileError(where + ": \"" + name + "\" must be a number");
    return it->get<double>();
}

std::int32_t milli(const nlohmann::json& entry, const char* name, std::int32_t fallback,
                   const std::string& where) {
    const double v = number(entry, name, fallback / 1000.0, where);
    if (!(v >= 0 && v <= 2'000'000)) throw ProfileError(where + ": \"" + name + "\" is out of range");
    return static_cast<std::int32_t>(std::lround(v * 1000));
}

// The shortest interval over which a card's mean power is taken from its energy: the energy and the
// busy time behind it are read at moments a little apart.
constexpr std::int64_t kHeatIntervalNs = 100'000'000;

// The card's heat (W held steady) as of nowNs, carried forward in its record `r` (at once when
// `store`, else once a measurable interval has passed) where this process may write it.
template <class Record>
double carryHeat(const DiscreteGpuConfig& c, Record& r, const DiscreteGpuReading& now, std::int64_t nowNs,
                 bool store, bool writable) {
    const auto withHeat = [&](double heatW) {
        r.thermalW = heatW;
        r.thermalJ = now.energyJ;
        r.thermalNs = nowNs;
    };
    // A card read for the first time is taken as settled at what it draws now.
    if (r.thermalNs < 0) {
        if (writable) withHeat(now.powerW);
        return now.powerW;
    }
    const std::int64_t since = std::max<std::int64_t>(0, nowNs - r.thermalNs);
    const double decay = std::exp(-static_cast<double>(since) / 1e9 / c.timeConstantS);
    // The heat follows the power through a first-order lag. Over an interval long enough to measure
    // it, the power averaged over the interval (from the energy) moves the heat by 1 - decay and
    // the record carries it on; over a shorter one the power drawn now stands for it, and the
    // record waits for a measurable interval unless told to store.
    const bool measurable = since >= kHeatIntervalNs;
    const double drivingW =
        measurable ? std::max(0.0, (now.energyJ - r.thermalJ) / (static_cast<double>(since) / 1e9))
                   : now.powerW;
    const double heatW = drivingW + (r.thermalW - drivingW) * decay;
    if (writable && (measurable || store)) withHeat(heatW);
    return heatW;
}

DiscreteGpuLimits initialLimits(const DiscreteGpuConfig& c) {
    return {1, c.pl1Mw, c.pl1IntervalMs, 1, c.pl2Mw, c.pl4AcMw, c.pl4DcMw};
}

}  // namespace

// One device's limits, energy checkpoint and heat as the file holds it: 88 bytes, written whole.
struct DiscreteGpus::Stored {
    DiscreteGpuLimits limits;
    std::uint32_t mark = kRecordMark;
    double checkpointJ = 0;  // energy at checkpointNs
    std::int64_t checkpointNs = 0;
    std::int64_t checkpointBusyNs = 0;  // the device's busy time then
    // The card's heat: its power averaged over its thermal time constant (W), as of thermalNs, when
    // its energy was thermalJ (a negative thermalNs: not read yet).
    double thermalW = 0;
    double thermalJ = 0;
    std::int64_t thermalNs = -1;
    std::uint64_t check = 0;
};
static_assert(sizeof(DiscreteGpuLimits) == 28);

// An advisory lock of the state file, shared for reading and exclusive for changes, tried for a
// bounded time.
class DiscreteGpus::Lock {
  public:
    Lock(int fd, bool exclusive) : fd_(fd) {
        for (int i = 0; i < kLockTries && !held_; ++i) {
            if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
                held_ = true;
            } else if (errno != EWOULDBLOCK && errno != EINTR) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    ~Lock() {
        if (held_) ::flock(fd_, LOCK_UN);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

std::vector<DiscreteGpuConfig> DiscreteGpus::configs(const nlohmann::json& section,
                                                     const std::string& where) {
    std::vector<DiscreteGpuConfig> out;
    if (section.is_null()) return out;
    if (!section.is_object())
        throw ProfileError(where + ": \"discrete_gpus\" must be an object keyed \"bus:device.function\"");
    for (const auto& [key, entry] : section.items()) {
        const std::string w = where + " discrete_gpus " + key;
        DiscreteGpuConfig c;
        c.key = key;
        char tail = 0;
        if (std::sscanf(key.c_str(), "%u:%u.%u%c", &c.bus, &c.device, &c.function, &tail) != 3 ||
            c.bus > 255 || c.device > 31 || c.function > 7)
            throw ProfileError(w + ": the key must be \"bus:device.function\"");
        if (!entry.is_object()) throw ProfileError(w + ": must be an object");
        const auto id = parseProfileNumber(entry.value("device", nlohmann::json()), w + " device");
        if (id == 0 || id >= 0xFFFF) throw ProfileError(w + ": device must be from 0x0001 to 0xFFFE");
        c.deviceId = static_cast<std::uint16_t>(id);
        c.bar = parseProfileNumber(entry.value("bar", nlohmann::json()), w + " bar");
        if (c.bar == 0 || (c.bar & (kRegisterWindow - 1)) != 0)
            throw ProfileError(w + ": bar must be a non-zero multiple of 0x200000");
        c.demandW = number(entry, "demand_w", c.demandW, w);
        c.idleW = number(entry, "idle_w", c.demandW / 10, w);
        c.ambientC = number(entry, "ambient_c", c.ambientC, w);
        c.cPerW = number(entry, "thermal_resistance_c_per_w", c.cPerW, w);
        c.tjMaxC = number(entry, "tjmax_c", c.tjMaxC, w);
        c.gpuMinMhz = number(entry, "gpu_min_mhz", c.gpuMinMhz, w);
        c.gpuMaxMhz = number(entry, "gpu_max_mhz", c.gpuMaxMhz, w);
        c.memoryMhz = number(entry, "memory_mhz", c.memoryMhz, w);
        c.timeConstantS = number(entry, "time_constant_s", c.timeConstantS, w);
        c.fans = static_cast<int>(number(entry, "fans", c.fans, w));
        c.pl1Mw = milli(entry, "pl1_w", c.pl1Mw, w);
        c.pl1IntervalMs = milli(entry, "pl1_window_s", c.pl1IntervalMs, w);
        c.pl2Mw = milli(entry, "pl2_w", c.pl2Mw, w);
        c.pl4AcMw = milli(entry, "pl4_ac_w", c.pl4AcMw, w);
        c.pl4DcMw = milli(entry, "pl4_dc_w", c.pl4DcMw, w);
        if (c.demandW < 0 || c.idleW < 0 || c.idleW > c.demandW || c.fans < 0 || c.fans > 4 ||
            c.gpuMaxMhz < c.gpuMinMhz || !(c.timeConstantS > 0))
            throw ProfileError(w + ": demand, fans, frequencies or time constant out of range");
        out.push_back(std::move(c));
    }
    return out;
}

DiscreteGpus::DiscreteGpus(const MachineProfile& profile, std::shared_ptr<MachineClock> clock,
                           const std::filesystem::path& stateFolder)
    : configs_(configs(profile.section("discrete_gpus"), profile.name())),
      clock_(std::move(clock)),
      load_(std::make_unique<GraphicsLoad>(stateFolder, [c = clock_] { return c->nowNs(); })) {
    const auto file = stateFolder / ("discrete-gpus-" + profile.name());
    bool writable = true;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        writable = false;  // another user's devices: readable, their limits unchangeable from here
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    writable_ = writable;
    lastGood_.reserve(configs_.size());
    for (std::size_t i = 0; i < configs_.size(); ++i) lastGood_.push_back(initial(i));
    Lock lock(fd_, true);
    if (!lock.held() || (!sound() && !(writable_ && makeAfresh()))) {
        ::close(fd_);
        throw std::runtime_error("cannot prepare " + file.string());
    }
}

DiscreteGpus::~DiscreteGpus() {
    if (fd_ >= 0) ::close(fd_);
}

DiscreteGpus::Stored DiscreteGpus::initial(std::size_t index) const {
    Stored r;
    r.limits = initialLimits(configs_[index]);
    return record_check::sealed(r);
}

std::size_t DiscreteGpus::fileBytes() const {
    return kHeaderBytes + configs_.size() * sizeof(Stored);
}

bool DiscreteGpus::sound() const {
    struct stat st {};
    Header header{};
    return ::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) == fileBytes() &&
           ::pread(fd_, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           record_check::valid(header) && header.magic == kMagic && header.count == configs_.size();
}

bool DiscreteGpus::makeAfresh() {
    std::vector<char> bytes(fileBytes(), 0);
    const Header header =
        record_check::sealed(Header{kMagic, static_cast<std::uint32_t>(configs_.size()), 0});
    std::memcpy(bytes.data(), &header, sizeof header);
    for (std::size_t i = 0; i < configs_.size(); ++i) {
        const Stored r = initial(i);
        std::memcpy(bytes.data() + kHeaderBytes + i * sizeof(Stored), &r, sizeof r);
    }
    return ::ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0 &&
           ::pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

std::optional<DiscreteGpus::Stored> DiscreteGpus::readStored(std::size_t index) const {
    Stored r;
    if (!sound() ||
        ::pread(fd_, &r, sizeof r, static_cast<off_t>(kHeaderBytes + index * sizeof r)) !=
            static_cast<ssize_t>(sizeof r) ||
        !record_check::valid(r) || r.mark != kRecordMark)
        return std::nullopt;
    return r;
}

bool DiscreteGpus::writeStored(std::size_t index, const Stored& r) const {
    return ::pwrite(fd_, &r, sizeof r, static_cast<off_t>(kHeaderBytes + index * sizeof r)) ==
           static_cast<ssize_t>(sizeof r);
}

DiscreteGpus::Stored DiscreteGpus::stored(std::size_t index) const {
    {
        Lock lock(fd_, false);
        if (!lock.held()) return lastGoodOf(index);  // the file busy beyond reason: the last seen
        if (const auto r = readStored(index)) return keep(index, *r);
    }
    // Cut short, grown, overwritten: the file, or the device's record, made afresh (the limits back
    // to the profile's) where this process may write it; read again either way.
    Lock lock(fd_, true);
    if (!lock.held()) return lastGoodOf(index);
    if (writable_ && !sound()) {
        const_cast<DiscreteGpus*>(this)->makeAfresh();
    } else if (writable_ && !readStored(index)) {
        writeStored(index, initial(index));  // read again below, written or not
    }
    if (const auto r = readStored(index)) return keep(index, *r);
    return lastGoodOf(index);
}

DiscreteGpus::Stored DiscreteGpus::keep(std::size_t index, const Stored& r) const {
    std::lock_guard guard(lastGoodLock_);
    lastGood_[index] = r;
    return r;
}

DiscreteGpus::Stored DiscreteGpus::lastGoodOf(std::size_t index) const {
    std::lock_guard guard(lastGoodLock_);
    return lastGood_[index];
}

std::optional<std::size_t> DiscreteGpus::deviceAt(unsigned bus, unsigned device, unsigned function) const {
    for (std::size_t i = 0; i < configs_.size(); ++i) {
        const auto& c = configs_[i];
        if (c.bus == bus && c.device == device && c.function == function) return i;
    }
    return std::nullopt;
}

DiscreteGpuLimits DiscreteGpus::limits(std::size_t index) const {
    return stored(index).limits;
}

void DiscreteGpus::setLimits(std::size_t index, const DiscreteGpuLimits& limits) {
    if (!writable_) throw std::runtime_error("the discrete GPUs' state file is not this user's to change");
    Lock lock(fd_, true);
    if (!lock.held()) throw std::runtime_error("the discrete GPUs' state file stays busy");
    if (!sound() && !makeAfresh()) throw std::runtime_error("the discrete GPUs' state file cannot be made");
    Stored r = readStored(index).value_or(initial(index));
    const std::int64_t now = clock_->nowNs();
    const DiscreteGpuReading before =
        readingAt(index, r.limits, {r.checkpointJ, r.checkpointNs, r.checkpointBusyNs}, now);
    // The heat so far is the old limits' work: it is carried up to now before they change.
    carryHeat(configs_[index], r, before, now, true, true);
    r.checkpointJ = before.energyJ;
    r.checkpointNs = now;
    r.checkpointBusyNs = load_->busyNs(engine(index));
    r.limits = limits;
    r = record_check::sealed(r);
    if (!writeStored(index, r)) throw std::runtime_error("the discrete GPUs' state file cannot be written");
    keep(index, r);
}

DiscreteGpuReading DiscreteGpus::reading(std::size_t index) const {
    // Every process that reads the card carries its heat forward in the shared record, so all of
    // them agree on it; one that may not write the record carries it from the last one that did.
    const Stored r = stored(index);
    const std::int64_t now = clock_->nowNs();
    DiscreteGpuReading out =
        readingAt(index, r.limits, {r.checkpointJ, r.checkpointNs, r.checkpointBusyNs}, now);
    Stored carried = r;
    setHeat(configs_[index], carryHeat(configs_[index], carried, out, now, false, writable_), out);
    if (carried.thermalNs != r.thermalNs) storeHeat(index, r, carried);
    return out;
}

void DiscreteGpus::storeHeat(std::size_t index, const Stored& read, const Stored& carried) const {
    Lock lock(fd_, true);
    if (!lock.held()) return;  // the next reading carries it on
    auto r = readStored(index);
    if (!r || r->thermalNs != read.thermalNs || r->checkpointNs != read.checkpointNs) return;
    r->thermalW = carried.thermalW;
    r->thermalJ = carried.thermalJ;
    r->thermalNs = carried.thermalNs;
    const Stored sealed = record_check::sealed(*r);
    if (writeStored(index, sealed)) keep(index, sealed);
}

std::uint32_t DiscreteGpus::engine(std::size_t index) const {
    const DiscreteGpuConfig& c = configs_[index];
    return graphics_engine::discrete(c.bus, c.device, c.function);
}

DiscreteGpuReading DiscreteGpus::readingAt(std::size_t index, const DiscreteGpuLimits& l,
                                           const Checkpoint& cp, std::int64_t nowNs) const {
    const DiscreteGpuConfig& c = configs_[index];
    DiscreteGpuReading out;
    const double pl1W = l.pl1Mw / 1000.0, pl2W = l.pl2Mw / 1000.0;
    const double span = std::max(0.0, c.demandW - c.idleW);
    const double asked = c.idleW + span * load_->share(engine(index));
    out.pl1Clipping = l.pl1Enabled != 0 && asked > pl1W;
    out.pl2Clipping = l.pl2Enabled != 0 && asked > pl2W;
    double capW = std::numeric_limits<double>::infinity();
    if (l.pl1Enabled != 0) capW = std::min(capW, pl1W);
    if (l.pl2Enabled != 0) capW = std::min(capW, pl2W);
    capW = std::max(0.0, capW);
    out.powerW = std::max(0.0, std::min(asked, capW));
    // Energy over the interval since the checkpoint from the device's busy time in it: busy, it
    // asks its demand, idle its idle power, each held to the limits.
    const double seconds = static_cast<double>(std::max<std::int64_t>(0, nowNs - cp.ns)) / 1e9;
    const double busyS =
        std::clamp(static_cast<double>(load_->busyNs(engine(index)) - cp.busyNs) / 1e9, 0.0, seconds);
    out.energyJ =
        cp.energyJ + busyS * std::min(c.idleW + span, capW) + (seconds - busyS) * std::min(c.idleW, capW);
    setHeat(c, out.powerW, out);
    // The clock rises from its lowest with the power above idle.
    out.gpuMhz = c.gpuMinMhz + (c.gpuMaxMhz - c.gpuMinMhz) *
                                   (span > 0 ? std::clamp((out.powerW - c.idleW) / span, 0.0, 1.0) : 0.0);
    return out;
}

void DiscreteGpus::setHeat(const DiscreteGpuConfig& c, double heatW, DiscreteGpuReading& out) {
    const double rise = c.cPerW * heatW;
    out.gpuC = c.ambientC + rise;
    out.memoryC = c.ambientC + 0.6 * rise;
    out.socC = c.ambientC + 0.8 * rise;
    out.fanRpm = c.fans > 0 ? static_cast<std::int32_t>(std::lround(600 + 40 * rise)) : 0;
}

std::optional<std::uint64_t> DiscreteGpus::readRegister(std::size_t index, std::uint32_t offset) const {
    if (index >= configs_.size()) return std::nullopt;
    const DiscreteGpuLimits l = limits(index);
    const DiscreteGpuReading r = reading(index);
    const DiscreteGpuConfig& c = configs_[index];
    switch (offset) {
        case kPerfLimitReasons:
            return (std::uint64_t{r.pl1Clipping} << 10) | (std::uint64_t{r.pl2Clipping} << 11);
        case kThermalStatus:
            return std::uint64_t{r.pl1Clipping || r.pl2Clipping} << 10;
        case kThermalMargin:
            return static_cast<std::uint64_t>(std::lround(std::max(0.0, c.tjMaxC - r.gpuC) * 256));
        case kTccRegister:
            return (static_cast<std::uint64_t>(std::lround(std::clamp(r.gpuC, 0.0, 255.0))) & 0xFF) << 8;
        case kPowerUnit:
            return (kEnergyUnitBits << 8) | 3;
        case kEnergyCounter:
            return static_cast<std::uint64_t>(
                std::fmod(std::floor(std::ldexp(r.energyJ, kEnergyUnitBits)), 4294967296.0));
        case kPowerLimit: {
            const auto eighths = [](std::int32_t mw) {
                return static_cast<std::uint64_t>(std::max(0, mw) / 125) & 0x7FFF;
            };
            return eighths(l.pl1Mw) | (std::uint64_t{l.pl1Enabled != 0} << 15) |
                   (std::uint64_t{r.pl1Clipping} << 16) | (eighths(l.pl2Mw) << 32) |
                   (std::uint64_t{l.pl2Enabled != 0} << 47) | (std::uint64_t{r.pl2Clipping} << 48);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace vorn::platform
