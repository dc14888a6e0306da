// Pack and extract throughput of BrelPack (MB/s of source bytes) against `gcab -c -z` and
// `gcab -x` on the same generated tree, in one run. Usage: packer_bench [megabytes, default 200].
// The tree lives in a temporary folder that is removed at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/win/tests/PeFixture.h"

namespace fs = std::filesystem;

namespace {

// Text-like bytes: words from a small vocabulary, so MSZIP has work to do.
void fill(std::ofstream& out, std::size_t size, std::mt19937& rng) {
    // The draw below uses a literal 12, which must match the number of words here.
    static const char* words[] = {"power ", "limit ",  "frequency ", "thermal ", "package ", "core ",
                                  "0x1F ",  "driver ", "sample\n",   "value ",   "Quorl ",   "installer "};
    std::string chunk;
    while (chunk.size() < size) {
        chunk += words[rng() % 12];
        // About every fourth word is followed by a random capital letter, which breaks up the
        // repetition.
        if (rng() % 4 == 0) {
            chunk += static_cast<char>('A' + rng() % 26);
        }
    }
    // The chunk may run past size by the tail of its last word; writing only size bytes keeps the
    // file length exact.
    out.write(chunk.data(), static_cast<std::streamsize>(size));
}

// Fills files with paths relative to root and returns the bytes really written, which can exceed
// totalBytes because the last small file is not trimmed.
std::uint64_t makeTree(const fs::path& root, std::uint64_t totalBytes, std::vector<std::string>& files) {
    // The fixed seed gives the same tree for the same size on each run, so figures can be
    // compared.
    std::mt19937 rng(42);
    std::uint64_t written = 0;
    const std::uint64_t large = totalBytes / 2;  // half in four large files
    for (int i = 0; i < 4; ++i) {
        const std::string rel = "big/large" + std::to_string(i) + ".bin";
        fs::create_directories(root / "big");
        std::ofstream out(root / rel, std::ios::binary);
        fill(out, large / 4, rng);
        written += large / 4;
        files.push_back(rel);
    }
    // Small files of 1024 to 62463 bytes go in turn to forty folders, so f0 and f40 both land in
    // d0. They continue until the total is reached: for 200 megabytes, about 105 MB after four
    // large files of 26214400 bytes.
    for (int i = 0; written < totalBytes; ++i) {
        const std::string rel = "d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt";
        fs::create_directories(root / ("d" + std::to_string(i % 40)));
        const std::size_t size = 1024 + rng() % (60 * 1024);
        std::ofstream out(root / rel, std::ios::binary);
        fill(out, size, rng);
        written += size;
        files.push_back(rel);
    }
    return written;
}

// Wall time of a shell command, including the start of the shell. A non-zero status ends the whole
// program, so a failed step never yields a figure.
double timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/packer-bench.XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const std::string tool = std::string(VORN_BIN_DIR) + "/BrelPack";
    std::vector<std::string> files;
    const std::uint64_t bytes = makeTree(dir / "Files", megabytes << 20, files);
    {
        // The inner block closes the list, and so flushes it, before xargs reads it.
        std::ofstream list(dir / "files.txt");
        for (const auto& f : files) {
            list << f << "\n";
        }
    }
    vorn::win::testing::writeFile((dir / "setup.exe").string(), vorn::win::testing::makeFixturePe(false));
    // Decimal megabytes, while the argument counts units of 1048576 bytes: 200 gives about 209.7
    // here.
    const double mb = static_cast<double>(bytes) / 1e6;
    const std::string cd = "cd '" + dir.string() + "' && ";

    // The order matters: embed reads Packed.cab, and extract reads the setup.exe that embed has
    // written.
    const double pack = timed(cd + tool + " pack2 setup.exe Files");
    const double embed = timed(cd + tool + " embed setup.exe Packed.cab");
    const double extract = timed(cd + tool + " extract setup.exe Out");
    // Runs inside Files because the listed names are relative to it.
    const double gcabPack = timed(cd + "cd Files && xargs -a ../files.txt gcab -c -z ../g.cab");
    // Must exist first, as the next command changes into it and unpacks there.
    fs::create_directories(dir / "GOut");
    const double gcabExtract = timed(cd + "cd GOut && gcab -x ../g.cab");
    const auto cabSize = fs::file_size(dir / "Packed.cab");

    std::printf("tree: %zu files, %.1f MB; BrelPack cabinet %.1f MB, gcab cabinet %.1f MB\n", files.size(),
                mb, static_cast<double>(cabSize) / 1e6,
                static_cast<double>(fs::file_size(dir / "g.cab")) / 1e6);
    // The ratio is gcab time over BrelPack time, so above 100 % BrelPack is faster: 6 s against 4
    // s prints 150 %.
    std::printf(
        "pack    BrelPack %7.1f MB/s (%.2f s, embedding included)   gcab -c -z %7.1f MB/s (%.2f s)   ratio "
        "%.0f %%\n",
        mb / pack, pack, mb / gcabPack, gcabPack, 100.0 * gcabPack / pack);
    std::printf("embed   BrelPack %.3f s for the %.1f MB cabinet (embed alone: read whole, then embedded)\n",
                embed, static_cast<double>(cabSize) / 1e6);
    std::printf("extract BrelPack %7.1f MB/s (%.2f s)   gcab -x %7.1f MB/s (%.2f s)   ratio %.0f %%\n",
                mb / extract, extract, mb / gcabExtract, gcabExtract, 100.0 * gcabExtract / extract);
    fs::remove_all(dir);
    return 0;
}
