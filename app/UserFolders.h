#pragma once

#include <string>

namespace vorn {

// The name of the user the process runs as; empty on any failure.
std::string getUserName();

// The user's "Documents" folder with its trailing separator: the Documents folder in the home of
// the user the process runs as; empty when the home is unknown.
std::string getUserDocumentsFolder();

}  // namespace vorn
