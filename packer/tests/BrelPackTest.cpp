// BrelPack end to end: the program on fixture executables and trees, checked with its own output,
// the files it leaves, Debian's gcab and binutils' objdump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "packer/CabinetEngine.h"
#include "packer/StopSignals.h"
#include "platform/win/CabinetLayout.h"
#include "platform/win/Resources.h"
#include "platform/win/WideText.h"
#include "platform/win/tests/PeFixture.h"

namespace fs = std::filesystem;
using vorn::win::testing::Bytes;
using vorn::win::testing::makeFixturePe;
using vorn::win::testing::writeFile;

namespace {

struct Outcome {
    int code;
    std::string out;
};

Outcome run(const std::string& command) {
    std::array<char, 4096> buffer{};
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    while (p != nullptr && std::fgets(buffer.data(), buffer.size(), p) != nullptr) {
        out += buffer.data();
    }
    const int status = p == nullptr ? -1 : ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

// objdump's resource listing without the data addresses, which a rebuilt section may move.
std::string resourceListing(const std::string& objdump) {
    return std::regex_replace(objdump.substr(objdump.find("The .rsrc")), std::regex("Addr: 0x[0-9a-f]+, "),
                              "");
}

Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class BrelPackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/brelpack-test.XXXXXX";
        dir_ = ::mkdtemp(pattern);
        tool_ = fs::path(VORN_BIN_DIR) / "BrelPack";
    }
    void TearDown() override {
        run("chmod -R u+rwx " + quote(dir_));
        fs::remove_all(dir_);
    }
    Outcome brel(const std::string& args) {
        return run("cd " + quote(dir_) + " && " + quote(tool_) + " " + args);
    }

    // Nested folders, an empty folder, a space and UTF-8 in names, 0 bytes, > 32 KiB, read-only.
    void makeTree(const fs::path& root) {
        fs::create_directories(root / "sub" / "deeper");
        fs::create_directories(root / "empty");
        std::ofstream(root / "Readme.txt") << "read me\n";
        std::ofstream(root / "with space.txt") << "spaced";
        std::ofstream(root / "sub" /
                      "gr\xc3\xbc\xc3\x9f"
                      "e.inf")
            << "utf8";
        std::ofstream(root / "sub" / "deeper" / "zero.bin");
        std::ofstream big(root / "sub" / "big.bin", std::ios::binary);
        for (int i = 0; i < 70000; ++i) {
            big.put(static_cast<char>((i * 7919) >> 3));
        }
        big.close();
        std::ofstream(root / "locked.txt") << "read only";
        fs::permissions(root / "locked.txt",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    fs::path dir_;
    fs::path tool_;
};

// In the order of the file table, which is the walk's: a folder's files and folders by name.
const char* const kStoredNames =
    "\\Readme.txt\r\n\\locked.txt\r\n\\sub\\big.bin\r\n\\sub\\deeper\\zero.bin\r\n\\sub\\gr\xc3\xbc\xc3\x9f"
    "e.inf\r\n\\with space.txt\r\n";

TEST_F(BrelPackTest, RoundTripKeepsBytesTimesAttributesAndOtherResources) {
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        const Bytes original = makeFixturePe(plus, plus, plus);
        writeFile((dir_ / "setup.exe").string(), original);
        makeTree(dir_ / "Files");
        const std::string before = run("objdump -p " + quote(dir_ / "setup.exe")).out;

        Outcome packed = brel("pack setup.exe Files");
        ASSERT_EQ(packed.code, 0) << packed.out;
        EXPECT_NE(packed.out.find("Binary: " + (dir_ / "setup.exe").string() + "\r\n"), std::string::npos);
        EXPECT_NE(packed.out.find("Folder: " + (dir_ / "Files").string() + "/\r\n"), std::string::npos);
        EXPECT_NE(packed.out.find("Added: \\sub\\big.bin 70000 bytes"), std::string::npos);
        EXPECT_EQ(readAll(dir_ / "setup.exe.bak"), original);
        EXPECT_FALSE(fs::exists(dir_ / "Packed.cab"));

        const std::string after = run("objdump -p " + quote(dir_ / "setup.exe")).out;
        // objdump names types and names by hexadecimal identifiers: RT_RCDATA 10, 1200, language 1033.
        EXPECT_NE(after.find("Entry: ID: 0x00000a"), std::string::npos) << after;
        EXPECT_NE(after.find("Entry: ID: 0x0004b0"), std::string::npos);
        for (const char* kept :
             {"Entry: ID: 0x000003", "Entry: ID: 0x000006", "Entry: ID: 0x00000e", "Entry: ID: 0x000010"}) {
            EXPECT_NE(after.find(kept), std::string::npos) << kept;
        }

        Outcome listed = brel("list setup.exe");
        ASSERT_EQ(listed.code, 0) << listed.out;
        EXPECT_NE(listed.out.find(std::string("Accessing embedding CAB in binary\r\n") + kStoredNames),
                  std::string::npos)
            << listed.out;

        Outcome extracted = brel("extract setup.exe Out/new");
        ASSERT_EQ(extracted.code, 0) << extracted.out;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "Files")) {
            const fs::path rel = fs::relative(e.path(), dir_ / "Files");
            const fs::path copy = dir_ / "Out" / "new" / rel;
            if (e.is_directory()) {
                EXPECT_EQ(fs::exists(copy), rel != "empty") << rel;
                continue;
            }
            EXPECT_EQ(readAll(copy), readAll(e.path())) << rel;
            struct stat a {};
            struct stat b {};
            ::stat(e.path().c_str(), &a);
            ::stat(copy.c_str(), &b);
            EXPECT_LE(std::abs(static_cast<long>(a.st_mtime - b.st_mtime)), 2) << rel;
            EXPECT_EQ((a.st_mode & 0222) == 0, (b.st_mode & 0222) == 0) << rel;
        }

        Outcome stripped = brel("strip setup.exe");
        ASSERT_EQ(stripped.code, 0) << stripped.out;
        EXPECT_EQ(resourceListing(run("objdump -p " + quote(dir_ / "setup.exe")).out),
                  resourceListing(before));
        Outcome missing = brel("list setup.exe");
        EXPECT_EQ(missing.code, 1);
        EXPECT_NE(missing.out.find("Error: The specified resource type cannot be found in the image file."),
                  std::string::npos)
            << missing.out;
        run("chmod -R u+rwx " + quote(dir_ / "Out") + " " + quote(dir_ / "Files"));
        fs::remove_all(dir_ / "Out");
        fs::remove_all(dir_ / "Files");
    }
}

TEST_F(BrelPackTest, Pack2KeepsACabinetThatGcabReadsAndEmbedTakesGcabsCabinet) {
    writeFile((dir_ / "setup.exe").string(), makeFixturePe(false));
    makeTree(dir_ / "Files");
    Outcome packed = brel("PACK2 setup.exe Files");
    ASSERT_EQ(packed.code, 0) << packed.out;
    ASSERT_TRUE(fs::exists(dir_ / "Packed.cab"));
    Outcome listed = run("gcab -l " + quote(dir_ / "Packed.cab"));
    EXPECT_EQ(listed.code, 0);
    EXPECT_NE(listed.out.find("big.bin"), std::string::npos) << listed.out;
    fs::create_directories(dir_ / "GcabOut");
    EXPECT_EQ(run("cd " + quote(dir_ / "GcabOut") + " && gcab -x " + quote(dir_ / "Packed.cab")).code, 0);
    // gcab checks every data block's checksum and steps over the integrity record.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "Files")) {
        if (e.is_regular_file()) {
            EXPECT_EQ(readAll(dir_ / "GcabOut" / fs::relative(e.path(), dir_ / "Files")), readAll(e.path()))
                << e.path();
        }
    }
    const Bytes cab = readAll(dir_ / "Packed.cab");
    ASSERT_GT(cab.size(), 44u);
    EXPECT_EQ(cab[30] & 4, 4) << "a reserved area in the header";
    EXPECT_EQ(std::string(cab.begin() + 40, cab.begin() + 44), "VRNC");
    Bytes flipped = cab;
    flipped[cab.size() - 100] ^= 0x01;
    writeFile((dir_ / "flipped.cab").string(), flipped);
    fs::create_directories(dir_ / "GcabFlipped");
    const Outcome refused =
        run("cd " + quote(dir_ / "GcabFlipped") + " && gcab -x " + quote(dir_ / "flipped.cab"));
    EXPECT_NE(refused.code, 0) << "gcab finds the block checksum wrong\n" << refused.out;
    EXPECT_NE(refused.out.find("incorrect checksum"), std::string::npos) << refused.out;

    // A cabinet made by gcab, embedded and read back.
    Outcome made = run("cd " + quote(dir_ / "Files") + " && gcab -c -z " + quote(dir_ / "g.cab") +
                       " Readme.txt sub/big.bin");
    ASSERT_EQ(made.code, 0) << made.out;
    Outcome embedded = brel("embed setup.exe g.cab");
    ASSERT_EQ(embedded.code, 0) << embedded.out;
    EXPECT_NE(embedded.out.find("Folder: " + (dir_ / "g.cab").string() + "/\r\n"), std::string::npos);
    Outcome fromGcab = brel("extract setup.exe FromGcab");
    EXPECT_EQ(fromGcab.code, 0) << fromGcab.out;
    EXPECT_EQ(readAll(dir_ / "FromGcab" / "sub" / "big.bin"), readAll(dir_ / "Files" / "sub" / "big.bin"));
}

TEST_F(BrelPackTest, CommandTable) {
    writeFile((dir_ / "setup.exe").string(), makeFixturePe(false));
    fs::create_directories(dir_ / "Files");
    std::ofstream(dir_ / "Files" / "a.txt") << "a";
    struct Case {
        std::string args;
        int code;
        const char* expect;
        bool help;  // the help text comes first
    };
    const Case cases[] = {
        {"/?", 0, "    For use with the Quorl(R)Vorn installer\r\n", true},
        // A command line it cannot run: the help, the reason as the last line, and 1.
        {"", 1, "Error: No command given\r\n", true},
        {"setup.exe", 1, "Error: No binary given\r\n", true},
        {"bogus setup.exe", 1, "Error: Unknown command \"bogus\"\r\n", true},
        {"averyveryverylongcommand setup.exe", 1, "Error: Unknown command \"averyveryverylongcommand\"\r\n",
         true},
        {"list setup.exe extra", 1, "Error: \"list\" takes a binary only\r\n", true},
        {"Strip setup.exe Files", 1, "Error: \"Strip\" takes a binary only\r\n", true},
        {"pack setup.exe", 1, "Error: \"pack\" takes a binary and a folder\r\n", true},
        {"pack setup.exe Files extra", 1, "Error: \"pack\" takes a binary and a folder\r\n", true},
        {"extract setup.exe", 1, "Error: \"extract\" takes a binary and a folder\r\n", true},
        {"PACKING setup.exe Files", 0, "Embedding CAB into target binary", false},
        {"list missing.exe", 1, "Error: The system cannot find the file specified.\r\n", false},
        {"list Files/a.txt", 1, "Error: The file is not a valid application.\r\n", false},
        {"list " + std::string(300, 'x'), 1, "Error: The filename or extension is too long.\r\n", false},
    };
    for (const auto& c : cases) {
        Outcome r = brel(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("USAGE:") != std::string::npos, c.help) << c.args << "\n" << r.out;
        if (c.code != 0) {
            EXPECT_TRUE(r.out.ends_with(c.expect)) << "the reason is the last line: " << c.args << "\n"
                                                   << r.out;
        }
        EXPECT_EQ(r.out.rfind("\r\nBrel pack utility\r\nVersion 1.0.0.3\r\n\r\n", 0), 0u) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "Packed.cab"));
}

// Every argument that does not fit a path of the platform ends with the error, whatever the
// command and whichever argument it is; nothing is packed, embedded or extracted. An absolute
// folder of 258 characters still takes its trailing separator, one of 259 no longer does.
TEST_F(BrelPackTest, OverlongArgumentsAreRefusedWithAnError) {
    const Bytes original = makeFixturePe(false);
    writeFile((dir_ / "setup.exe").string(), original);
    fs::create_directories(dir_ / "Files");
    std::ofstream(dir_ / "Files" / "a.txt") << "a";
    const std::string tooLong = "Error: The filename or extension is too long.\r\n";
    const auto absoluteOf = [&](std::size_t length) {
        const std::string base = dir_.string() + "/";
        return base + std::string(length - base.size(), 'f');
    };
    struct Case {
        std::string args;
        std::string expect;
    };
    const std::string x260(260, 'x');
    const std::string x300(300, 'x');
    const Case cases[] = {
        {"extract setup.exe " + x300, tooLong},
        {"extract setup.exe " + x260, tooLong},
        {"embed setup.exe " + x300, tooLong},
        {"pack setup.exe " + x300, tooLong},
        {"pack2 setup.exe " + std::string(5000, 'x'), tooLong},
        {"PACK setup.exe " + absoluteOf(259), tooLong},
        {"pack " + x300 + " Files", tooLong},
        {"extract " + x300 + " " + x300, tooLong},
        {"list " + x260, tooLong},
        {"strip " + x260, tooLong},
        {"extract setup.exe " + absoluteOf(258), "Folder: " + absoluteOf(258) + "/\r\n\r\nAccessing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 40));
        Outcome r = brel(c.args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    EXPECT_EQ(readAll(dir_ / "setup.exe"), original);
    EXPECT_FALSE(fs::exists(dir_ / "setup.exe.bak"));
    EXPECT_FALSE(fs::exists(dir_ / "Packed.cab"));
}

// The program's own path may be longer than MAX_PATH: its version still comes from itself.
TEST_F(BrelPackTest, VersionFromAFolderDeeperThanMaxPath) {
    fs::path folder = dir_;
    for (int i = 0; i < 3; ++i) folder /= std::string(120, 'd');
    fs::create_directories(folder);
    fs::copy_file(tool_, folder / "BrelPack");
    ASSERT_GT((folder / "BrelPack").string().size(), 260u);
    const Outcome r = run(quote(folder / "BrelPack") + " /?");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("\r\nBrel pack utility\r\nVersion 1.0.0.3\r\n\r\n", 0), 0u) << r.out;
}

// A stop signal removes the file being written and ends the run as the signal does; a file that
// is whole by then stays, and a signal held during a step ends the run once the step is done.
TEST_F(BrelPackTest, StopSignalsRemoveThePartialFile) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        const fs::path partial = dir_ / "partial";
        const fs::path whole = dir_ / "whole";
        std::ofstream(partial) << "half";
        std::ofstream(whole) << "whole";
        EXPECT_EXIT(
            {
                ::signal(SIGHUP, SIG_DFL);  // whatever the test runner was given
                vorn::packer::installStopSignals();
                vorn::packer::setPartialFile(whole.string());
                vorn::packer::clearPartialFile();
                vorn::packer::setPartialFile(partial.string());
                std::raise(number);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(number), "");
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_TRUE(fs::exists(whole));
    }
    const fs::path partial = dir_ / "partial";
    const fs::path done = dir_ / "done";
    std::ofstream(partial) << "half";
    EXPECT_EXIT(
        {
            vorn::packer::installStopSignals();
            vorn::packer::setPartialFile(partial.string());
            {
                vorn::packer::StopSignalsHeld held;
                std::raise(SIGTERM);
                std::ofstream(done) << "done";
            }
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(readAll(done), (Bytes{'d', 'o', 'n', 'e'}));
}

// SIGTERM while "pack" writes its cabinet (its walk's lines come out together when the walk is
// done): the program ends without leaving the cabinet or a half copy of the target or its backup
// behind. Should the signal come later, the backup and the target are whole.
TEST_F(BrelPackTest, SigtermWhilePackingLeavesNoCabinet) {
    const Bytes original = makeFixturePe(false);
    writeFile((dir_ / "setup.exe").string(), original);
    fs::create_directories(dir_ / "Files");
    for (int i = 0; i < 4; ++i) {
        std::ofstream out(dir_ / "Files" / ("noise" + std::to_string(i)), std::ios::binary);
        std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
        for (int k = 0; k < (1 << 20); ++k) {  // xorshift: 4 MiB that do not compress
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out.write(reinterpret_cast<const char*>(&x), sizeof x);
        }
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        if (::chdir(dir_.c_str()) == 0) {
            ::execl(tool_.c_str(), tool_.c_str(), "pack", "setup.exe", "Files", static_cast<char*>(nullptr));
        }
        std::_Exit(127);
    }
    ::close(out[1]);
    // Signalled once the cabinet is being written: after the walk, as soon as the file is there.
    std::string output;
    char buffer[4096];
    for (ssize_t n; output.find("Added: \\noise") == std::string::npos &&
                    (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    for (int i = 0; i < 10000 && !fs::exists(dir_ / "Packed.cab"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(child, SIGTERM);
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A run that was quicker than the signal ended by itself.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << output;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "Files" || name == "setup.exe" || name == "setup.exe.bak") << name << "\n"
                                                                                       << output;
    }
    if (fs::exists(dir_ / "setup.exe.bak")) {
        EXPECT_EQ(readAll(dir_ / "setup.exe.bak"), original);
    }
    if (readAll(dir_ / "setup.exe") != original) {
        EXPECT_EQ(brel("list setup.exe").code, 0) << "the target is packed whole";
    }
}

// A cabinet with the given stored names, made through the creation calls.
void makeCabinet(const fs::path& folder, const std::vector<std::string>& names) {
    std::ofstream(folder / "payload") << "payload";
    vorn::packer::CCabinetCreate cab;
    ASSERT_TRUE(cab.create(folder.string() + "/"));
    for (const auto& n : names) {
        ASSERT_TRUE(cab.addFile((folder / "payload").string(), n)) << n;
    }
    ASSERT_TRUE(cab.flushAndDestroy());
}

TEST_F(BrelPackTest, HostileNamesAreRefused) {
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "dest");
    fs::create_symlink(dir_ / "outside", dir_ / "dest" / "link");
    fs::create_directories(dir_ / "outside");
    for (const std::string name : {"..\\x", "\\..\\x", "C:x", "\\\\server\\x", "\\link\\x"}) {
        SCOPED_TRACE(name);
        writeFile((dir_ / "setup.exe").string(), makeFixturePe(true));
        makeCabinet(dir_ / "src", {"\\fine.txt", name});
        ASSERT_EQ(brel("embed setup.exe src/Packed.cab").code, 0);
        Outcome r = brel("extract setup.exe dest");
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("Refused stored name: " + name + "\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Error: Aborted\r\n"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
        EXPECT_FALSE(fs::exists(dir_ / "x"));
    }
}

// xorshift: data that does not compress.
Bytes noise(std::size_t size, std::uint32_t x) {
    Bytes out(size);
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

std::uint32_t le(const Bytes& b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

void putLe(Bytes& b, std::size_t at, std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Puts `bytes` into the target's archive resource as they are, as another tool could have.
void embedAsIs(const fs::path& target, Bytes bytes) {
    using namespace vorn::win;
    const std::wstring path = utf8ToWide(target.string());
    HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(
        UpdateResourceW(update, makeIntResource(RT_RCDATA_ID), makeIntResource(vorn::packer::kEmbeddedCabId),
                        vorn::packer::kEmbeddedCabLanguage, bytes.data(), static_cast<DWORD>(bytes.size())));
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
}

// "embed" reads the whole file as a cabinet first and embeds none that does not read, leaving the
// target as it was; an archive damaged some other way fails to list and to extract, naming the
// file whose data is damaged, and leaves no part of that file, while the files before it stay.
TEST_F(BrelPackTest, DamagedCabinetsAreNotEmbeddedNorHalfExtracted) {
    const Bytes original = makeFixturePe(false);
    fs::create_directories(dir_ / "src");
    const Bytes big = noise(200000, 88172645u);  // several blocks
    writeFile((dir_ / "src" / "payload").string(), big);
    {
        vorn::packer::CCabinetCreate cab;
        ASSERT_TRUE(cab.create((dir_ / "src").string() + "/"));
        for (const char* name : {"\\a", "\\b"})
            ASSERT_TRUE(cab.addFile((dir_ / "src" / "payload").string(), name));
        ASSERT_TRUE(cab.flushAndDestroy());
    }
    const Bytes cab = readAll(dir_ / "src" / "Packed.cab");
    struct Damage {
        const char* what;
        Bytes bytes;
        const char* error;
        bool firstFileWhole;  // the damage lies in the second file's data
    };
    Bytes header = cab;
    header[0] = 'X';
    Bytes block = cab;
    block[block.size() - 2] ^= 0xFF;
    Bytes early = cab;
    early[cab.size() / 4] ^= 0xFF;
    const Damage damages[] = {
        {"not a cabinet", Bytes{'t', 'e', 'x', 't'}, "Error: Not a CAB file\r\n", false},
        {"empty", Bytes{}, "Error: Not a CAB file\r\n", false},
        {"header", header, "Error: Not a CAB file\r\n", false},
        {"truncated", Bytes(cab.begin(), cab.begin() + static_cast<long>(cab.size() - 4)),
         "Error: CAB is corrupt (\\b)\r\n", true},
        {"last block", block, "Error: CAB is corrupt (\\b)\r\n", true},
        {"first block", early, "Error: CAB is corrupt (\\a)\r\n", false},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        writeFile((dir_ / "setup.exe").string(), original);
        writeFile((dir_ / "bad.cab").string(), d.bytes);
        Outcome r = brel("embed setup.exe bad.cab");
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(r.out.ends_with(d.error)) << r.out;
        EXPECT_EQ(readAll(dir_ / "setup.exe"), original);

        if (d.bytes.empty()) continue;  // a resource of no bytes is none
        ASSERT_NO_FATAL_FAILURE(embedAsIs(dir_ / "setup.exe", d.bytes));
        r = brel("list setup.exe");
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(r.out.ends_with(d.error)) << r.out;
        EXPECT_EQ(r.out.find("\\b\r\n") != std::string::npos, d.firstFileWhole) << "listed up to the damage\n"
                                                                                << r.out;
        fs::remove_all(dir_ / "damaged");
        r = brel("extract setup.exe damaged");
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(r.out.ends_with(d.error)) << r.out;
        EXPECT_EQ(r.out.find("Error:"), r.out.rfind("Error:")) << "one error line\n" << r.out;
        EXPECT_FALSE(fs::exists(dir_ / "damaged" / "b")) << "a half file stays";
        if (d.firstFileWhole) {
            EXPECT_EQ(readAll(dir_ / "damaged" / "a"), big);
        } else {
            EXPECT_FALSE(fs::exists(dir_ / "damaged" / "a")) << "a half file stays";
        }
    }
}

// 64 bytes inverted in a row, three quarters into the packed archive: every byte of a 32-bit word
// changes an even number of times, which a data block's XOR checksum cannot see. "list" and
// "extract" end with the error naming the damaged file; the file before it is whole, nothing of
// the damaged one is written, nothing after it is listed or extracted.
TEST_F(BrelPackTest, InvertedBytesAreFoundByListAndExtract) {
    writeFile((dir_ / "setup.exe").string(), makeFixturePe(false));
    fs::create_directories(dir_ / "Files" / "sub");
    std::ofstream(dir_ / "Files" / "a.txt") << "first";
    writeFile((dir_ / "Files" / "sub" / "big.bin").string(), noise(100000, 2463534242u));
    std::ofstream(dir_ / "Files" / "z.txt") << "last";
    ASSERT_EQ(brel("pack setup.exe Files").code, 0);
    ASSERT_EQ(brel("extract setup.exe Whole").code, 0);
    EXPECT_EQ(readAll(dir_ / "Whole" / "sub" / "big.bin"), readAll(dir_ / "Files" / "sub" / "big.bin"));

    for (const std::size_t shift : {0, 1, 2, 3}) {  // every alignment to the checksum's words
        SCOPED_TRACE(shift);
        Bytes exe = readAll(dir_ / "setup.exe");
        const std::size_t at = std::string(exe.begin(), exe.end()).find("MSCF");
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + le(exe, at + 8, 4) * 3 / 4 + shift;
        for (std::size_t i = from; i < from + 64; ++i) exe[i] ^= 0xFF;
        writeFile((dir_ / "damaged.exe").string(), exe);

        const std::string error = "Error: CAB is corrupt (\\sub\\big.bin)\r\n";
        const Outcome listed = brel("list damaged.exe");
        EXPECT_EQ(listed.code, 1) << listed.out;
        EXPECT_TRUE(listed.out.ends_with(
            "Accessing embedding CAB in binary\r\n\\a.txt\r\n\\sub\\big.bin\r\n" + error))
            << listed.out;
        fs::remove_all(dir_ / "Out");
        const Outcome extracted = brel("extract damaged.exe Out");
        EXPECT_EQ(extracted.code, 1) << extracted.out;
        EXPECT_TRUE(extracted.out.ends_with("\\sub\\big.bin\r\n" + error)) << extracted.out;
        EXPECT_EQ(readAll(dir_ / "Out" / "a.txt"), (Bytes{'f', 'i', 'r', 's', 't'}));
        EXPECT_FALSE(fs::exists(dir_ / "Out" / "sub" / "big.bin")) << "a half file stays";
        EXPECT_FALSE(fs::exists(dir_ / "Out" / "z.txt"));
    }
}

// Temporaries BrelPack left anywhere below `root`.
std::vector<std::string> temporariesBelow(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().rfind(".brelpack-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// An extract over an earlier one that fails in a file leaves the file of the earlier extract byte
// for byte, and no temporary: a file takes its name only once it is whole. A record whose tag is
// damaged too (its area still has the record's size) is damage, not a cabinet without a record.
TEST_F(BrelPackTest, FailedExtractOverAnEarlierOneKeepsItsFiles) {
    writeFile((dir_ / "setup.exe").string(), makeFixturePe(false));
    fs::create_directories(dir_ / "Files" / "sub");
    std::ofstream(dir_ / "Files" / "a.txt") << "first";
    const Bytes big = noise(100000, 2463534242u);
    writeFile((dir_ / "Files" / "sub" / "big.bin").string(), big);
    ASSERT_EQ(brel("pack setup.exe Files").code, 0);
    const Bytes exe = readAll(dir_ / "setup.exe");
    const std::size_t at = std::string(exe.begin(), exe.end()).find("MSCF");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::string(exe.begin() + static_cast<long>(at + 40), exe.begin() + static_cast<long>(at + 44)),
              "VRNC");
    Bytes block = exe;
    const std::size_t from = at + le(exe, at + 8, 4) * 3 / 4;
    for (std::size_t i = from; i < from + 64; ++i) block[i] ^= 0xFF;
    Bytes tag = block;
    for (std::size_t i = at + 40; i < at + 44; ++i) tag[i] ^= 0xFF;
    struct Case {
        const char* what;
        const Bytes& exe;
        const char* error;
    };
    for (const Case& c :
         {Case{"a damaged block", block, "\\sub\\big.bin\r\nError: CAB is corrupt (\\sub\\big.bin)\r\n"},
          Case{"a damaged block and tag", tag, "binary\r\nError: CAB is corrupt\r\n"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "over");
        ASSERT_EQ(brel("extract setup.exe over").code, 0);
        writeFile((dir_ / "dmg.exe").string(), c.exe);
        const Outcome listed = brel("list dmg.exe");
        EXPECT_EQ(listed.code, 1) << listed.out;
        EXPECT_TRUE(listed.out.ends_with(c.error)) << listed.out;
        const Outcome r = brel("extract dmg.exe over");
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(r.out.ends_with(c.error)) << r.out;
        EXPECT_EQ(readAll(dir_ / "over" / "sub" / "big.bin"), big);
        EXPECT_EQ(readAll(dir_ / "over" / "a.txt"), (Bytes{'f', 'i', 'r', 's', 't'}));
        EXPECT_EQ(temporariesBelow(dir_ / "over"), std::vector<std::string>{});
    }
    // A read-only file in the way aborts the extract at that file, and leaves it as it was.
    fs::permissions(dir_ / "over" / "sub" / "big.bin", fs::perms::owner_read);
    const Outcome r = brel("extract setup.exe over");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with("Error: Aborted\r\n")) << r.out;
    EXPECT_EQ(readAll(dir_ / "over" / "sub" / "big.bin"), big);
    EXPECT_EQ(temporariesBelow(dir_ / "over"), std::vector<std::string>{});
}

// "list" and "extract" take the files in the order of the file table: a file of no bytes listed
// before a damaged one is written, and one whose table entry comes before that of a file with
// earlier data waits for it (gcab's table, entries swapped).
TEST_F(BrelPackTest, FilesComeInTheOrderOfTheTable) {
    writeFile((dir_ / "setup.exe").string(), makeFixturePe(false));
    fs::create_directories(dir_ / "src");
    const Bytes mib = noise(1 << 20, 88172645u);
    writeFile((dir_ / "src" / "mib.bin").string(), mib);
    std::ofstream(dir_ / "src" / "empty.txt").close();
    {
        vorn::packer::CCabinetCreate cab;
        ASSERT_TRUE(cab.create((dir_ / "src").string() + "/"));
        for (const char* name : {"empty.txt", "mib.bin"})
            ASSERT_TRUE(cab.addFile((dir_ / "src" / name).string(), std::string("\\") + name));
        ASSERT_TRUE(cab.flushAndDestroy());
    }
    Bytes cab = readAll(dir_ / "src" / "Packed.cab");
    ASSERT_NO_FATAL_FAILURE(embedAsIs(dir_ / "setup.exe", cab));
    const std::string table = "Accessing embedding CAB in binary\r\n\\empty.txt\r\n\\mib.bin\r\n";
    Outcome r = brel("list setup.exe");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(table)) << r.out;

    const std::size_t from = cab.size() / 2;
    for (std::size_t i = from; i < from + 64; ++i) cab[i] ^= 0xFF;
    ASSERT_NO_FATAL_FAILURE(embedAsIs(dir_ / "setup.exe", cab));
    const std::string error = "Error: CAB is corrupt (\\mib.bin)\r\n";
    r = brel("list setup.exe");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(table + error)) << r.out;
    r = brel("extract setup.exe Out");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(table + error)) << r.out;
    EXPECT_EQ(readAll(dir_ / "Out" / "empty.txt"), Bytes{});
    EXPECT_FALSE(fs::exists(dir_ / "Out" / "mib.bin"));

    // gcab's cabinet of a.txt and big.bin, with the two file entries swapped.
    fs::create_directories(dir_ / "Files");
    std::ofstream(dir_ / "Files" / "a.txt") << "first";
    const Bytes big = noise(100000, 2463534242u);
    writeFile((dir_ / "Files" / "big.bin").string(), big);
    ASSERT_EQ(run("cd " + quote(dir_ / "Files") + " && gcab -c -z ../g.cab a.txt big.bin").code, 0);
    Bytes swapped = readAll(dir_ / "g.cab");
    const std::size_t first = le(swapped, 16, 4);
    const std::size_t second = first + 16 + std::strlen("a.txt") + 1;
    const std::size_t end = second + 16 + std::strlen("big.bin") + 1;
    Bytes entries(swapped.begin() + static_cast<long>(second), swapped.begin() + static_cast<long>(end));
    entries.insert(entries.end(), swapped.begin() + static_cast<long>(first),
                   swapped.begin() + static_cast<long>(second));
    std::copy(entries.begin(), entries.end(), swapped.begin() + static_cast<long>(first));
    ASSERT_NO_FATAL_FAILURE(embedAsIs(dir_ / "setup.exe", swapped));
    const std::string order = "Accessing embedding CAB in binary\r\nbig.bin\r\na.txt\r\n";
    r = brel("list setup.exe");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(order)) << r.out;
    r = brel("extract setup.exe Swapped");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(order)) << r.out;
    EXPECT_EQ(readAll(dir_ / "Swapped" / "big.bin"), big);
    EXPECT_EQ(readAll(dir_ / "Swapped" / "a.txt"), (Bytes{'f', 'i', 'r', 's', 't'}));
}

// Cabinet headers out of range or at odds with each other are refused before any file is told or
// written: in a cabinet written here (its integrity record sees any change) and in one gcab wrote
// (only the fields' own checks).
TEST_F(BrelPackTest, DamagedHeadersAreRefusedBeforeAnyFile) {
    const Bytes original = makeFixturePe(false);
    writeFile((dir_ / "setup.exe").string(), original);
    fs::create_directories(dir_ / "Files" / "sub");
    std::ofstream(dir_ / "Files" / "a.txt") << "first";
    writeFile((dir_ / "Files" / "sub" / "big.bin").string(), noise(70000, 88172645u));
    ASSERT_EQ(brel("pack2 setup.exe Files").code, 0);
    writeFile((dir_ / "setup.exe").string(), original);
    ASSERT_EQ(run("cd " + quote(dir_ / "Files") + " && gcab -c -z ../g.cab a.txt sub/big.bin").code, 0);

    const std::string corrupt = "CAB is corrupt";
    for (const char* source : {"Packed.cab", "g.cab"}) {
        SCOPED_TRACE(source);
        const Bytes cab = readAll(dir_ / source);
        const std::uint32_t flags = le(cab, 30, 2);
        const std::size_t folder = (flags & 4) != 0 ? 40 + le(cab, 36, 2) : 36;
        const std::size_t file = le(cab, 16, 4);
        const std::string text(cab.begin(), cab.end());
        const std::size_t lastNameEnd = text.find(std::string("big.bin") + '\0') + 7;
        struct Change {
            const char* what;
            std::size_t at;
            std::uint32_t value;
            int width;
            std::string error;
        };
        const Change changes[] = {
            {"format version 2", 25, 2, 1, "Unknown CAB format version"},
            {"continued from a previous cabinet", 30, flags | 1, 2, "Wrong continuation CAB"},
            {"an unknown flag", 30, flags | 8, 2, corrupt},
            {"a cabinet size short of its headers", 8, 20, 4, corrupt},
            {"no folder", 26, 0, 2, corrupt},
            {"more files than entries", 28, 300, 2, corrupt},
            {"file entries past the end", 16, static_cast<std::uint32_t>(cab.size() + 10), 4, corrupt},
            {"file entries among the folder entries", 16, static_cast<std::uint32_t>(folder + 2), 4, corrupt},
            {"folder data among the headers", folder, 0x10, 4, corrupt},
            {"folder data past the end", folder, static_cast<std::uint32_t>(cab.size() + 100), 4, corrupt},
            {"fewer data blocks than the files need", folder + 4, 1, 2, corrupt},
            {"Quantum compression", folder + 6, 2, 2, "Unknown compression type in a cabinet folder"},
            {"a file in a folder that is none", file + 8, 3, 2, corrupt},
            {"a file continued from another cabinet", file + 8, 0xFFFD, 2, "Wrong continuation CAB"},
            {"a file past its folder's data", file, 0x7FFF0000, 4, corrupt},
            {"a file offset past any folder", file + 4, 0x7FFF8000, 4, corrupt},
            {"a name without its end", lastNameEnd, 'x', 1, corrupt},
        };
        for (const auto& c : changes) {
            SCOPED_TRACE(c.what);
            Bytes changed = cab;
            putLe(changed, c.at, c.value, c.width);
            writeFile((dir_ / "bad.cab").string(), changed);
            const std::string error = "Error: " + c.error + "\r\n";
            Outcome r = brel("embed setup.exe bad.cab");
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_TRUE(r.out.ends_with("Embedding CAB into target binary\r\n" + error)) << r.out;
            EXPECT_EQ(readAll(dir_ / "setup.exe"), original);

            ASSERT_NO_FATAL_FAILURE(embedAsIs(dir_ / "setup.exe", changed));
            r = brel("list setup.exe");
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_TRUE(r.out.ends_with("Accessing embedding CAB in binary\r\n" + error)) << r.out;
            fs::remove_all(dir_ / "Out");
            r = brel("extract setup.exe Out");
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_TRUE(r.out.ends_with("Accessing embedding CAB in binary\r\n" + error)) << r.out;
            EXPECT_TRUE(fs::is_empty(dir_ / "Out"));
            writeFile((dir_ / "setup.exe").string(), original);
        }
    }

    // A change that keeps every field in range is seen by the record of a cabinet written here.
    Bytes renamed = readAll(dir_ / "Packed.cab");
    const std::size_t name = std::string(renamed.begin(), renamed.end()).find("a.txt");
    ASSERT_NE(name, std::string::npos);
    renamed[name] = 'b';
    ASSERT_NO_FATAL_FAILURE(embedAsIs(dir_ / "setup.exe", renamed));
    const Outcome r = brel("list setup.exe");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with("Accessing embedding CAB in binary\r\nError: CAB is corrupt\r\n")) << r.out;
}

vorn::win::CabinetLayout layoutOf(const Bytes& cab) {
    return vorn::win::readCabinetLayout([&cab](std::uint64_t at, std::uint8_t* out, std::size_t n) {
        if (at + n > cab.size()) return false;
        std::memcpy(out, cab.data() + at, n);
        return true;
    });
}

// Where data block `index` of the first folder begins.
std::size_t blockAt(const Bytes& cab, std::size_t index) {
    const std::size_t folder = (le(cab, 30, 2) & 4) != 0 ? 40 + le(cab, 36, 2) : 36;
    std::size_t at = le(cab, folder, 4);
    for (std::size_t i = 0; i < index; ++i) at += 8 + le(cab, at + 4, 2);
    return at;
}

// Every byte of the headers inverted in turn: a cabinet written here refuses each change, its
// record's tag too; gcab's cabinet reads or refuses each, never past its bytes (which the
// sanitizer runs watch).
TEST_F(BrelPackTest, EveryChangedHeaderByteIsRefusedOrReadWithinTheCabinet) {
    writeFile((dir_ / "setup.exe").string(), makeFixturePe(false));
    fs::create_directories(dir_ / "Files" / "sub");
    std::ofstream(dir_ / "Files" / "a.txt") << "first";
    writeFile((dir_ / "Files" / "sub" / "big.bin").string(), noise(70000, 88172645u));
    ASSERT_EQ(brel("pack2 setup.exe Files").code, 0);
    ASSERT_EQ(run("cd " + quote(dir_ / "Files") + " && gcab -c -z ../g.cab a.txt sub/big.bin").code, 0);
    for (const char* source : {"Packed.cab", "g.cab"}) {
        SCOPED_TRACE(source);
        const Bytes cab = readAll(dir_ / source);
        const bool sealed = layoutOf(cab).sealed;
        EXPECT_EQ(sealed, std::string(source) == "Packed.cab");
        const std::size_t folder = sealed ? 40 + le(cab, 36, 2) : 36;
        std::wstring name;
        ASSERT_EQ(vorn::packer::checkCabinet(cab.data(), cab.size(), name), 0u);
        for (std::size_t at = 0; at < le(cab, folder, 4); ++at) {
            Bytes changed = cab;
            changed[at] ^= 0xFF;
            const auto result = vorn::packer::checkCabinet(changed.data(), changed.size(), name);
            if (sealed) {
                EXPECT_NE(result, 0u) << "byte " << at;
            }
        }
    }
}

// A record with fewer entries than blocks holds a CRC per group of blocks. 64 bytes inverted in a
// block get past its checksum (the cabinet without the record reads as sound) but not past its
// group's CRC: the file from that group on is damaged, the one before it is not. gcab reads the
// cabinet with the record as it read it without.
TEST_F(BrelPackTest, IntegrityRecordOfBlockGroups) {
    fs::create_directories(dir_ / "Files");
    std::ofstream(dir_ / "Files" / "a.txt") << "first";
    writeFile((dir_ / "Files" / "big.bin").string(), noise(8 * 32768 - 100, 1234567u));  // 8 blocks
    ASSERT_EQ(run("cd " + quote(dir_ / "Files") + " && gcab -c ../plain.cab a.txt big.bin").code, 0);
    const Bytes plain = readAll(dir_ / "plain.cab");
    Bytes sealed = plain;
    const std::vector<std::uint8_t> record = vorn::win::sealCabinet(sealed.data(), sealed.size(), 3);
    ASSERT_FALSE(record.empty());
    sealed.insert(sealed.begin() + vorn::win::kCabinetSealOffset, record.begin(), record.end());
    EXPECT_EQ(le(sealed, 8, 4), sealed.size());
    EXPECT_EQ(le(sealed, 48, 4), 3u) << "blocks per CRC";
    EXPECT_EQ(le(sealed, 52, 4), 3u) << "CRCs";

    writeFile((dir_ / "sealed.cab").string(), sealed);
    fs::create_directories(dir_ / "GcabOut");
    ASSERT_EQ(run("cd " + quote(dir_ / "GcabOut") + " && gcab -x ../sealed.cab").code, 0);
    EXPECT_EQ(readAll(dir_ / "GcabOut" / "big.bin"), readAll(dir_ / "Files" / "big.bin"));

    struct Case {
        const char* what;
        const Bytes& cab;
        bool sealed;
    };
    for (const Case& c : {Case{"without the record", plain, false}, Case{"with the record", sealed, true}}) {
        SCOPED_TRACE(c.what);
        const vorn::win::CabinetLayout sound = layoutOf(c.cab);
        EXPECT_EQ(sound.error, 0);
        EXPECT_EQ(sound.sealed, c.sealed);
        EXPECT_FALSE(sound.damaged);
        ASSERT_EQ(sound.files.size(), 2u);
        EXPECT_EQ(sound.files[0].name, "a.txt");
        EXPECT_EQ(sound.files[1].name, "big.bin");
        EXPECT_EQ(sound.files[1].offset, 5u);

        Bytes damaged = c.cab;
        const std::size_t from = blockAt(damaged, 4) + 8 + 1001;  // in the second group (blocks 3 to 5)
        for (std::size_t i = from; i < from + 64; ++i) damaged[i] ^= 0xFF;
        const vorn::win::CabinetLayout found = layoutOf(damaged);
        EXPECT_EQ(found.error, 0);
        EXPECT_EQ(found.damaged, c.sealed);
        ASSERT_EQ(found.files.size(), 2u);
        EXPECT_FALSE(found.files[0].damaged);
        EXPECT_EQ(found.files[1].damaged, c.sealed);
    }
}

// A file or folder a packing run cannot take is named in its error, and the target stays as it was.
TEST_F(BrelPackTest, WhatCannotBePackedIsNamed) {
    const Bytes original = makeFixturePe(false);
    writeFile((dir_ / "setup.exe").string(), original);
    fs::path deep = dir_ / "Files";
    for (int i = 0; i < 3; ++i) deep /= std::string(90, 'd');
    fs::create_directories(deep);
    std::ofstream(deep / "long.txt") << "long";
    fs::create_directories(dir_ / "Links");
    fs::create_symlink(dir_ / "nowhere", dir_ / "Links" / "dangling");
    struct Case {
        const char* folder;
        std::string error;
    };
    const Case cases[] = {
        {"Files", "Error: The filename or extension is too long. (" + (deep / "long.txt").string() + ")\r\n"},
        {"Links", "Error: Failure opening file to be stored in cabinet (" +
                      (dir_ / "Links" / "dangling").string() + ")\r\n"},
        {"Nothing",
         "Error: The system cannot find the path specified. (" + (dir_ / "Nothing").string() + "/)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Outcome r = brel(std::string("pack setup.exe ") + c.folder);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(r.out.ends_with(c.error)) << r.out;
        EXPECT_EQ(readAll(dir_ / "setup.exe"), original);
        EXPECT_FALSE(fs::exists(dir_ / "Packed.cab"));
    }
}

TEST_F(BrelPackTest, FailuresLeaveTheTargetUnchanged) {
    const Bytes original = makeFixturePe(false);
    writeFile((dir_ / "setup.exe").string(), original);
    fs::create_directories(dir_ / "Files");
    std::ofstream(dir_ / "Files" / "a.txt") << "a";

    // A backup that cannot be written.
    fs::create_directories(dir_ / "setup.exe.bak" / "blocker");
    Outcome r = brel("pack setup.exe Files");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(readAll(dir_ / "setup.exe"), original);
    fs::remove_all(dir_ / "setup.exe.bak");

    // A read-only target.
    fs::permissions(dir_ / "setup.exe", fs::perms::owner_read);
    r = brel("pack setup.exe Files");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Error: Access is denied."), std::string::npos) << r.out;
    fs::permissions(dir_ / "setup.exe", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readAll(dir_ / "setup.exe"), original);

    // A missing source folder.
    r = brel("pack setup.exe Nothing");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Error: The system cannot find the path specified."), std::string::npos) << r.out;
    EXPECT_EQ(readAll(dir_ / "setup.exe"), original);
}

TEST(StoredNames, OnlyNamesBelowTheDestinationAreSafe) {
    for (const char* good : {"\\a", "\\sub\\a b.txt", "a", "\\x..y"}) {
        EXPECT_TRUE(vorn::packer::isSafeStoredName(good)) << good;
    }
    for (const char* bad :
         {"..\\x", "\\..\\x", "\\a\\..\\..\\x", "C:x", "\\\\x", "/x/../y", "\\", "", "\\a\\\\b"}) {
        EXPECT_FALSE(vorn::packer::isSafeStoredName(bad)) << bad;
    }
}

}  // namespace
