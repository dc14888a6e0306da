// The hardware access facade over the real driver host on the default simulated machine, and its
// call log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/PlexaAccess.h"
#include "testing/DriverHost.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives lowercase digits with no 0x and no padding, the form the log lines use: 2036 becomes 7f4
// and zero becomes a single 0.
std::string hex(std::uint64_t v) {
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
}

class PlexaAccessTest : public ::testing::Test {
  protected:
    // The log's state belongs to the process rather than to a fixture, so it is closed on both
    // sides of each test. TearDown runs before host_ is destroyed, so the log is closed while the
    // host still stands.
    void SetUp() override { PlexaAccess::closeCallLogForTesting(); }
    void TearDown() override { PlexaAccess::closeCallLogForTesting(); }

    fs::path folder() const { return PlexaAccess::callLogFolder(); }
    fs::path logFile() const { return folder() / PlexaAccess::kLogName; }
    // The temporary stream is closed at the end of the statement, so the empty marker is on disk
    // when this returns.
    void mark() const { std::ofstream(folder() / PlexaAccess::kMarkerName) << ""; }

    test::DriverHost host_;
};

TEST_F(PlexaAccessTest, CallLogRecordsEveryAccessInItsFormat) {
    // Content that must be gone later: the full comparison below has no place for this line.
    std::ofstream(logFile()) << "an older log\n";
    mark();
    PlexaAccess* access = PlexaAccess::getInstance();
    ASSERT_EQ(access->initialize(), 1u);
    EXPECT_EQ(access->realCpuSignature(), 0xB067u);

    std::uint64_t energy = 0;
    // Processor 2036 is 0x7f4, the last field of the expected MSR line.
    EXPECT_TRUE(access->readMsr(2036, 0x611, &energy));
    std::uint32_t id = 0;
    EXPECT_TRUE(access->readPci({0, 0, 0, 0}, &id));
    EXPECT_EQ(id >> 16, 0xA700u);
    std::uint32_t bytes = 0;
    // Results of the device memory calls are left unchecked, since only their log lines matter
    // here. One such read leaves two identical READ MEM lines, and one write leaves a WRITE MEM
    // and a WRITE IO MEM line.
    access->readDeviceMem(0xE0000000ull, 0, 31, 2, 0x10, 4, &bytes);
    const std::uint32_t value = 0;
    // A base above 4 GiB shows that the log keeps the upper digits: 1e0000000, not e0000000.
    access->writeDeviceMem(0x1E0000000ull, 1, 2, 3, 0x20, 4, &value);
    access->readPci({0, 31, 2, 8}, &id);
    ASSERT_EQ(access->terminate(), 1u);

    const auto lines = readLines(logFile());
    // Numbers are in hex except the signature, which stands on its own line in decimal (0xB067 is
    // 45159). An MSR line has the register, the low half, the high half, then the processor, so a
    // value of 0x100000002 would read 2/1.
    const std::vector<std::string> expected = {
        "Successfully opened the file",
        "REAL CPU ID : ",
        std::to_string(0xB067),
        "READ MSR : 611/" + hex(energy & 0xFFFFFFFFu) + "/" + hex(energy >> 32) + "/7f4",
        "READ PCI : 0/0/0/0",
        "READ MEM : e0000000/0/1f/2/10/4",
        "READ MEM : e0000000/0/1f/2/10/4",
        "WRITE MEM : 1e0000000/1/2/3/20/4",
        "WRITE IO MEM : 1e0000000/1/2/3/20/4",
        "READ PCI : 0/1f/2/8",
    };
    EXPECT_EQ(lines, expected);
    // lstat describes the entry itself, so a link left at this path would not pass on the mode of
    // its target.
    struct stat st {};
    ASSERT_EQ(::lstat(logFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PlexaAccessTest, RegisterOperationsReportFailuresAndKeepOutputs) {
    PlexaAccess* access = PlexaAccess::getInstance();
    // Before the library is started every request fails.
    std::uint64_t msr = 7;
    // The 7 set beforehand makes the zeroing visible; the PCI read below has the opposite rule and
    // must leave its 0x55 alone.
    EXPECT_FALSE(access->readMsr(0, 0x611, &msr));
    EXPECT_EQ(msr, 0u) << "a failed MSR read yields the zeroed record";
    std::uint32_t pci = 0x55;
    EXPECT_FALSE(access->readPci({0, 0, 0, 0}, &pci));
    EXPECT_EQ(pci, 0x55u) << "a failed PCI read leaves the output";
    EXPECT_EQ(access->terminate(), 2u) << "nothing to release";

    ASSERT_EQ(access->initialize(), 1u);
    // A register the machine does not declare faults.
    EXPECT_FALSE(access->readMsr(2036, 0x12345, &msr));
    EXPECT_TRUE(access->readMsr(0, 0x606, &msr));
    EXPECT_NE(msr, 0u);
    // Writes back the value just read, so the write is exercised without changing the register's
    // setting.
    std::uint64_t limits = 0;
    ASSERT_TRUE(access->readMsr(2036, 0x610, &limits));
    EXPECT_TRUE(access->writeMsr(2036, 0x610, limits));
    EXPECT_FALSE(access->readMem(0, -1, &pci, 0)) << "a negative size is refused";
    EXPECT_EQ(access->terminate(), 1u);
}

TEST_F(PlexaAccessTest, NoMarkerMeansNoLogAndTheOldFileStays) {
    std::ofstream(logFile()) << "kept\n";
    PlexaAccess::getInstance();
    PlexaAccess::getInstance()->logCall("not written");
    // Opening a log replaces the old file, so the surviving line shows that neither call opened
    // one.
    EXPECT_EQ(readLines(logFile()), std::vector<std::string>{"kept"});
}

TEST_F(PlexaAccessTest, UnsafeLogLocationsAreRefused) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& folder, const fs::path& outside);
    };
    // Each case spoils one condition and keeps the others good, so a refusal can be put down to
    // that condition.
    const Case cases[] = {
        {"folder writable by others",
         [](const fs::path& folder, const fs::path&) {
             // The marker is present here, which leaves the folder's mode as the only reason to
             // refuse.
             std::ofstream(folder / PlexaAccess::kMarkerName) << "";
             ::chmod(folder.c_str(), 0777);
         }},
        {"marker is a link",
         [](const fs::path& folder, const fs::path& outside) {
             // The link's target exists, so a check that followed the link would find a marker and
             // open the log.
             std::ofstream(outside / "marker") << "";
             fs::create_symlink(outside / "marker", folder / PlexaAccess::kMarkerName);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the state left by the previous case, so that the next logCall has to judge the
        // folder anew.
        PlexaAccess::closeCallLogForTesting();
        const fs::path dir = folder();
        // Removing the whole folder also clears the previous case's 0777 mode and marker.
        // create_directory returns true only for a folder it made, which confirms the old one is
        // gone.
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        ::chmod(dir.c_str(), 0755);
        const fs::path outside = host_.state() / "outside";
        fs::create_directories(outside);
        std::ofstream(logFile()) << "kept\n";
        c.prepare(folder(), outside);
        PlexaAccess::getInstance()->logCall("not written");
        EXPECT_EQ(readLines(logFile()), std::vector<std::string>{"kept"});
        fs::remove_all(outside);
    }
}

TEST_F(PlexaAccessTest, ALinkInPlaceOfTheLogIsReplacedNotFollowed) {
    const fs::path target = host_.state() / "victim.txt";
    std::ofstream(target) << "victim\n";
    fs::create_symlink(target, logFile());
    mark();
    PlexaAccess::getInstance()->logCall("a line");
    EXPECT_EQ(readLines(target), std::vector<std::string>{"victim"});
    // readLines follows links, so this check is what tells a new regular file from a link that is
    // still in place.
    EXPECT_FALSE(fs::is_symlink(logFile()));
    EXPECT_EQ(readLines(logFile()), (std::vector<std::string>{"Successfully opened the file", "a line"}));
}

}  // namespace
}  // namespace vorn
