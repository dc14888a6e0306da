// What the hardware access library costs through the Plexadrv host: the first and a further
// PlexaInitialize (service install and start, user count), ReadMSR, PCIRead of 4, 64 and 256
// bytes (one request per touched dword) against PCIExRead of 256 bytes (one request), and
// PlexaTerminate of the last user (service stop and removal). Prints its figures; runs in a
// platform state folder of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaDevice.h"
#include "sdk/plexa/PlexaOs.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Counts the requests of whatever runs while it is in place, passing each on.
class CountingDevice final : public plexa::DeviceIo {
 public:
  bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
               uint32_t* bytesReturned) override {
    ++requests;
    return plexa::openedDevice().control(code, in, inLength, out, outLength, bytesReturned);
  }
  unsigned long requests = 0;
};

struct Figure {
  double p50;
  double p99;
  unsigned long requestsPerCall;
};

template <class Call>
Figure measure(int rounds, Call call) {
  CountingDevice counter;
  plexa::DeviceIo* previous = plexa::exchangeDevice(&counter);
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (call() != 1) {
      std::fprintf(stderr, "a measured call failed\n");
      std::exit(1);
    }
    samples.push_back(microseconds(Clock::now() - start));
  }
  plexa::exchangeDevice(previous);
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], counter.requests / rounds};
}

void print(const char* what, const Figure& f) {
  std::printf("%-28s p50 %8.1f us  p99 %8.1f us  requests per call %lu\n", what, f.p50, f.p99, f.requestsPerCall);
}

struct Buffer {
  explicit Buffer(uint32_t size) : bytes(sizeof(SizedBuffer) + size) { get()->size = size; }
  SizedBuffer* get() { return reinterpret_cast<SizedBuffer*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

// A second process that holds the library open while the first one measures, so that every
// PlexaInitialize / PlexaTerminate pair of the loop is a further user's.
pid_t startHolder(int* release) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[1]);
    if (PlexaInitialize() != 1) ::_exit(1);
    char c;
    while (::read(pipeFds[0], &c, 1) > 0) {
    }
    PlexaTerminate();
    ::_exit(0);
  }
  ::close(pipeFds[0]);
  *release = pipeFds[1];
  return child;
}

}  // namespace

int main() {
  char folder[] = "/tmp/plexa-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 2;
  ::setenv("QUORL_STATE_DIR", folder, 1);

  auto start = Clock::now();
  if (PlexaInitialize() != 1) {
    std::fprintf(stderr, "PlexaInitialize failed (is Plexadrv beside this program?)\n");
    return 1;
  }
  std::printf("%-28s %8.1f us\n", "first PlexaInitialize", microseconds(Clock::now() - start));

  MSRRecord msr{};
  msr.msr = 0xCE;
  print("ReadMSR 0xCE", measure(2000, [&] { return ReadMSR(&msr); }));
  for (uint32_t size : {4u, 64u, 256u}) {
    Buffer buffer(size);
    std::string what = "PCIRead " + std::to_string(size) + " bytes";
    print(what.c_str(), measure(500, [&] { return PCIRead(0, 0, buffer.get()); }));
  }
  Buffer extended(256);
  print("PCIExRead 256 bytes", measure(500, [&] { return PCIExRead(0, 0x100, extended.get()); }));
  PlexaTerminate();

  // Further users: the service is running and another process counts.
  int release = -1;
  pid_t holder = startHolder(&release);
  ::usleep(200000);
  std::vector<double> pairs;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    PlexaInitialize();
    PlexaTerminate();
    pairs.push_back(microseconds(Clock::now() - t));
  }
  std::sort(pairs.begin(), pairs.end());
  std::printf("%-28s p50 %8.1f us\n", "further user init+term", pairs[pairs.size() / 2]);
  ::close(release);
  ::waitpid(holder, nullptr, 0);

  // The last user removes the service again.
  PlexaInitialize();
  start = Clock::now();
  PlexaTerminate();
  std::printf("%-28s %8.1f us\n", "last PlexaTerminate", microseconds(Clock::now() - start));
  std::filesystem::remove_all(folder);
  return 0;
}
