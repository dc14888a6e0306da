// plexa_user: one user of the hardware access library for the lifecycle tests, driven line by
// line on standard input; each answer is one line on standard output.
//   plexa_user hold          "initialize", "count", "cpuid", "terminate", "quit"
//   plexa_user open-shared   tries to open the shared use count for writing; prints "opened" or
//                            "refused <error>"
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace {

void answer(const std::string& line) {
  std::cout << line << std::endl;
}

int hold() {
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "initialize") {
      uint32_t status = PlexaInitialize();
      answer("initialize " + std::to_string(status) + " " + std::to_string(plexa::sharedReferenceCount()));
    } else if (command == "count") {
      answer("count " + std::to_string(plexa::sharedReferenceCount()));
    } else if (command == "cpuid") {
      CPUIDRecord leaf0{};
      uint32_t status = ReadCPUID(CPU_ANY, &leaf0);
      answer("cpuid " + std::to_string(status) + " " + std::to_string(leaf0.eax));
    } else if (command == "terminate") {
      answer("terminate " + std::to_string(PlexaTerminate()));
    } else if (command == "quit") {
      return 0;
    } else {
      answer("unknown " + command);
    }
  }
  return 0;
}

int openShared() {
  vorn::win::HANDLE mapping =
      vorn::win::OpenFileMappingA(vorn::win::FILE_MAP_ALL_ACCESS, vorn::win::FALSE, plexa::kSharedMemoryName);
  if (mapping == nullptr) {
    answer("refused " + std::to_string(vorn::win::GetLastError()));
    return 0;
  }
  void* view = vorn::win::MapViewOfFile(mapping, vorn::win::FILE_MAP_ALL_ACCESS, 0, 0, sizeof(int32_t));
  answer(view != nullptr ? "opened" : "refused " + std::to_string(vorn::win::GetLastError()));
  if (view != nullptr) vorn::win::UnmapViewOfFile(view);
  vorn::win::CloseHandle(mapping);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold") return hold();
  if (mode == "open-shared") return openShared();
  std::fprintf(stderr, "usage: plexa_user hold | open-shared\n");
  return 2;
}
