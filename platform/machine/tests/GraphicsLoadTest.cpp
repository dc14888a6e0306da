// "graphics-load" damaged in every way a killed worker or a user can leave it: the readers never
// fault nor wait on it, a file of the wrong size or shape is made afresh, a slot whose owner ended
// is taken again whatever state it was left in, and the work of the live reporters goes on showing.
// The discrete GPUs' state file beside it, damaged alike, is made afresh with the profile's limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/machine/DiscreteGpu.h"
#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/GraphicsLoadFile.h"
#include "platform/machine/MachineClock.h"

using namespace vorn::platform;
namespace gl = vorn::platform::graphics_load_file;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMs = 1'000'000;
const std::uint32_t kCard = graphics_engine::discrete(3, 0, 0);

struct Rig {
    fs::path folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000 * kMs);
    GraphicsClock now = [c = clock] { return c->nowNs(); };
    Rig() {
        char name[] = "/tmp/vorn-graphics-load-XXXXXX";
        folder = ::mkdtemp(name);
    }
    ~Rig() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    fs::path file() const { return folder / "graphics-load"; }
    template <class Record>
    Record read(std::size_t at) const {
        Record r{};
        const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, &r, sizeof r, static_cast<off_t>(at)), static_cast<ssize_t>(sizeof r));
        ::close(fd);
        return r;
    }
    void write(std::size_t at, const void* bytes, std::size_t n) const { write(file(), at, bytes, n); }
    static void write(const fs::path& path, std::size_t at, const void* bytes, std::size_t n) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(::pwrite(fd, bytes, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        ::close(fd);
    }
};

}  // namespace

// Cut short, cut to nothing, grown, its header overwritten, removed: the reader faults on none of
// them, the file is made afresh with its own size, the busy time reported so far never goes back,
// and the live reporter's work in flight shows again from its next sign of life.
TEST(GraphicsLoadDamage, AFileOfTheWrongSizeOrShapeIsMadeAfreshAndTheWorkGoesOnShowing) {
    Rig rig;
    GraphicsLoad load(rig.folder, rig.now);
    GraphicsLoadReporter reporter(rig.folder, rig.now);
    reporter.begin(kCard);
    EXPECT_EQ(load.share(kCard), 1.0);
    const struct {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"cut to nothing", [&] { fs::resize_file(rig.file(), 0); }},
        {"cut short in a slot", [&] { fs::resize_file(rig.file(), gl::slotAt(0) + 20); }},
        {"grown", [&] { fs::resize_file(rig.file(), gl::kBytes + 4096); }},
        {"header overwritten",
         [&] {
             const std::string junk(64, 'x');
             rig.write(0, junk.data(), junk.size());
         }},
        {"removed", [&] { fs::remove(rig.file()); }},
        {"replaced by a file of zeros of its size",
         [&] {
             fs::remove(rig.file());
             std::ofstream(rig.file()).close();
             fs::resize_file(rig.file(), gl::kBytes);
         }},
    };
    std::int64_t busy = load.busyNs(kCard);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.clock->advanceNs(100 * kMs);
        EXPECT_EQ(load.share(kCard), 1.0);
        c.damage();
        rig.clock->advanceNs(60 * kMs);
        const double during = load.share(kCard);
        EXPECT_GE(during, 0.0);
        EXPECT_LE(during, 1.0);
        EXPECT_GE(load.busyNs(kCard), busy) << "never back";
        reporter.heartbeat();  // the reporter finds its file damaged and joins the one made afresh
        EXPECT_EQ(fs::file_size(rig.file()), gl::kBytes);
        rig.clock->advanceNs(60 * kMs);
        load.share(kCard);
        rig.clock->advanceNs(100 * kMs);
        EXPECT_DOUBLE_EQ(load.share(kCard), 1.0) << "the work in flight shows again";
        EXPECT_GE(load.busyNs(kCard), busy + 100 * kMs);
        busy = load.busyNs(kCard);
    }
    reporter.end(kCard);
    rig.clock->advanceNs(100 * kMs);
    EXPECT_EQ(load.share(kCard), 0.0);
    EXPECT_EQ(load.busyNs(kCard), busy);
}

// A slot torn for good (its bytes overwritten halfway, as by a writer killed in the middle of a
// write): readers take its last whole record (or nothing) and never wait on it, the others' work
// counts as before, and the next reporter takes the slot again. A live reporter's slot torn by someone else
// is written whole again by its owner's next write.
TEST(GraphicsLoadDamage, ATornSlotNeitherStopsTheOthersNorStaysTaken) {
    Rig rig;
    GraphicsLoad load(rig.folder, rig.now);
    auto killed = std::make_unique<GraphicsLoadReporter>(rig.folder, rig.now);
    killed->begin(kCard);  // slot 0
    rig.clock->advanceNs(40 * kMs);
    killed->heartbeat();
    EXPECT_EQ(load.busyNs(kCard), 40 * kMs);
    GraphicsLoadReporter live(rig.folder, rig.now);
    live.begin(kCard);  // slot 1
    killed.reset();
    // The killed reporter's last write, cut in the middle: its first half new, its check old.
    const auto whole = rig.read<gl::Slot>(gl::slotAt(0));
    ASSERT_EQ(whole.pid, ::getpid());
    gl::Slot torn = whole;
    torn.busyNs = 123 * kMs;
    rig.write(gl::slotAt(0), &torn, offsetof(gl::Slot, sinceNs));
    ASSERT_FALSE(gl::valid(rig.read<gl::Slot>(gl::slotAt(0))));

    rig.clock->advanceNs(100 * kMs);
    EXPECT_EQ(load.busyNs(kCard), 40 * kMs + 100 * kMs) << "its last whole record, and the live work";
    EXPECT_EQ(GraphicsLoad(rig.folder, rig.now).busyNs(kCard), 100 * kMs)
        << "a reader that never saw it whole counts the live work alone";
    EXPECT_EQ(load.share(kCard), 1.0);
    rig.clock->advanceNs(100 * kMs);
    EXPECT_DOUBLE_EQ(load.share(kCard), 1.0);

    GraphicsLoadReporter next(rig.folder, rig.now);
    next.begin(graphics_engine::kIntegrated);
    const auto taken = rig.read<gl::Slot>(gl::slotAt(0));
    EXPECT_TRUE(gl::valid(taken));
    EXPECT_EQ(taken.engine, graphics_engine::kIntegrated) << "the torn slot is taken again";
    EXPECT_NE(taken.claim, whole.claim);
    // The time of the torn slot goes with it (none could read it): one interval at most loses it,
    // and the busy time never goes back.
    const std::int64_t busy = load.busyNs(kCard);
    rig.clock->advanceNs(100 * kMs);
    const double dip = load.share(kCard);
    EXPECT_GE(dip, 0.55);
    EXPECT_LE(dip, 1.0);
    EXPECT_GE(load.busyNs(kCard), busy + 60 * kMs);
    rig.clock->advanceNs(100 * kMs);
    EXPECT_DOUBLE_EQ(load.share(kCard), 1.0);

    // The live reporter's own slot torn: its last whole record stands until its next write.
    rig.write(gl::slotAt(1), &torn, offsetof(gl::Slot, sinceNs));
    rig.clock->advanceNs(100 * kMs);
    EXPECT_DOUBLE_EQ(load.share(kCard), 1.0);
    live.heartbeat();
    EXPECT_TRUE(gl::valid(rig.read<gl::Slot>(gl::slotAt(1))));
    rig.clock->advanceNs(100 * kMs);
    EXPECT_DOUBLE_EQ(load.share(kCard), 1.0);
}

// A process killed while it folded an ended reporter's slot into its engine's retired time: the
// retired time already holds the slot's work while the slot still stands. The work counts once;
// the next claim finishes the fold, and the time stays what it was.
TEST(GraphicsLoadDamage, AFoldCutShortCountsOnceAndIsFinishedByTheNextClaim) {
    Rig rig;
    GraphicsLoad load(rig.folder, rig.now);
    {
        GraphicsLoadReporter ended(rig.folder, rig.now);
        ended.begin(kCard);
        rig.clock->advanceNs(30 * kMs);
        ended.end(kCard);
    }
    ASSERT_EQ(load.busyNs(kCard), 30 * kMs);
    const auto slot = rig.read<gl::Slot>(gl::slotAt(0));
    ASSERT_NE(slot.claim, 0u);
    gl::Retired retired{};
    retired.engine = kCard;
    retired.busyNs = 30 * kMs;
    retired.lastClaim = slot.claim;
    retired = gl::sealed(retired);
    rig.write(gl::retiredAt(0), &retired, sizeof retired);

    EXPECT_EQ(load.busyNs(kCard), 30 * kMs) << "not twice";
    EXPECT_EQ(GraphicsLoad(rig.folder, rig.now).busyNs(kCard), 30 * kMs);
    GraphicsLoadReporter next(rig.folder, rig.now);
    next.begin(kCard);
    EXPECT_EQ(rig.read<gl::Slot>(gl::slotAt(0)).pid, ::getpid());
    EXPECT_NE(rig.read<gl::Slot>(gl::slotAt(0)).claim, slot.claim) << "the slot taken again";
    const auto after = rig.read<gl::Retired>(gl::retiredAt(0));
    EXPECT_EQ(after.busyNs, 30 * kMs) << "the fold was not done again";
    rig.clock->advanceNs(20 * kMs);
    EXPECT_EQ(load.busyNs(kCard), 50 * kMs);
    EXPECT_EQ(GraphicsLoad(rig.folder, rig.now).busyNs(kCard), 50 * kMs);
}

// Reporters killed at random moments of their writes, claims and folds, more of them than there
// are slots: nothing they leave wedges the file. The busy time never goes back, every slot of an
// ended reporter is taken again, and a reporter started after them reports exactly its own work.
TEST(GraphicsLoadDamage, ReportersKilledAtAnyMomentNeverWedgeTheFile) {
    Rig rig;
    GraphicsLoad load(rig.folder, rig.now);
    std::mt19937 random(20240611);
    std::int64_t busy = 0;
    for (int round = 0; round < 2 * static_cast<int>(gl::kSlots) + 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Busy from its own clock; ever writing, until it is killed.
            auto clock = std::make_shared<ManualClock>(1'000 * kMs);
            GraphicsLoadReporter reporter(rig.folder, [clock] { return clock->nowNs(); });
            for (;;) {
                reporter.begin(kCard);
                clock->advanceNs(kMs);
                reporter.heartbeat();
                reporter.end(kCard);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::int64_t now = load.busyNs(kCard);
        EXPECT_GE(now, busy) << "round " << round;
        busy = now;
    }
    EXPECT_EQ(fs::file_size(rig.file()), gl::kBytes);
    GraphicsLoadReporter after(rig.folder, rig.now);
    after.begin(graphics_engine::kIntegrated);
    EXPECT_EQ(load.share(graphics_engine::kIntegrated), 1.0);
    rig.clock->advanceNs(100 * kMs);
    EXPECT_DOUBLE_EQ(load.share(graphics_engine::kIntegrated), 1.0);
    EXPECT_EQ(load.busyNs(graphics_engine::kIntegrated), 100 * kMs);
    EXPECT_EQ(load.busyNs(kCard), busy) << "the ended reporters' time stays";
}

// The discrete GPUs' limits and energy checkpoints ("discrete-gpus-<profile>") cut short, grown,
// overwritten or removed while the devices are in use: no reader faults, the file is made afresh
// with the profile's limits, a limit set afterwards holds, and the energy never goes back.
TEST(GraphicsLoadDamage, TheDiscreteGpusFileIsMadeAfreshWithTheProfilesLimits) {
    Rig rig;
    const auto profile = MachineProfile::load("pellor-s");
    DiscreteGpus gpus(profile, rig.clock, rig.folder);
    DiscreteGpus other(profile, rig.clock, rig.folder);  // another process's view of the same file
    const fs::path file = rig.folder / "discrete-gpus-pellor-s";
    const auto bytes = fs::file_size(file);
    const DiscreteGpuLimits initial = gpus.limits(0);
    ASSERT_EQ(initial.pl1Mw, 150000);
    DiscreteGpuLimits lower = initial;
    lower.pl1Mw = 25000;
    const struct {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"cut to nothing", [&] { fs::resize_file(file, 0); }},
        {"cut short", [&] { fs::resize_file(file, bytes - 10); }},
        {"grown", [&] { fs::resize_file(file, bytes + 4096); }},
        {"a record overwritten",
         [&] {
             const std::string junk(40, 'x');
             Rig::write(file, 64, junk.data(), junk.size());
         }},
        {"removed", [&] { fs::remove(file); }},
    };
    double energy = gpus.reading(0).energyJ;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gpus.setLimits(0, lower);
        EXPECT_EQ(other.limits(0).pl1Mw, 25000) << "set through one, seen through the other";
        rig.clock->advanceNs(100 * kMs);
        c.damage();
        rig.clock->advanceNs(100 * kMs);
        const DiscreteGpuReading r = other.reading(0);
        EXPECT_GE(r.energyJ, energy);
        energy = r.energyJ;
        if (std::string(c.what) != "removed") {
            EXPECT_EQ(other.limits(0).pl1Mw, initial.pl1Mw) << "the profile's limit";
            EXPECT_EQ(fs::file_size(file), bytes);
        }
        EXPECT_TRUE(other.readRegister(0, DiscreteGpus::kPowerLimit).has_value());
        gpus.setLimits(0, lower);
        EXPECT_EQ(gpus.limits(0).pl1Mw, 25000);
    }
}
