#pragma once
// Whether a name can become the file it names, and be found again in its folder's list: one check
// for the names a client gives to the log, to saved scripts and to saved workspaces.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The longest file name the file systems here take, in bytes.
inline constexpr std::size_t kLongestFileName = 255;

// Why `name` (one file name, no folder) cannot be a file: empty, "." or "..", a folder separator, a
// control character (a NUL would cut the name short), blanks around it, or longer than
// kLongestFileName once the writer adds `added` bytes. Empty when it can.
std::string fileNameFault(std::string_view name, std::size_t added = 0);

// As fileNameFault, and the name ends in `extension` (".json", any case), the one kind the
// folder's list ("GetFilesInDir") shows for it.
std::string savedFileNameFault(std::string_view name, std::string_view extension);

}  // namespace vorn
