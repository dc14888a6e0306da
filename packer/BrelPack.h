#pragma once
// BrelPack's commands: pack a folder into an executable's resource, embed a ready cabinet, list,
// extract and strip it. runBrelPack is the whole program; its answer is the exit code (0 for
// success and for the help asked with "/?", 1 after an error or for a command line it cannot run).

#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace vorn::packer {

// Registers the program's help text and version block with the module stand-in.
void registerBrelPackResources();

int runBrelPack(const std::vector<std::wstring>& arguments);

// The "Error: ..." text of a result code for a packing (pack) or other command.
std::wstring resultText(win::DWORD code, bool packing);

}  // namespace vorn::packer
