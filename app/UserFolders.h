#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

// The name of the user the process runs as; empty on any failure.
std::string getUserName();

// The user's "Documents" folder with its trailing separator: the Documents folder in the user's
// home (HOME when it names an absolute folder, else the account's home); empty when the home is
// unknown.
std::string getUserDocumentsFolder();

// The user's folders of saved files below the documents folder, each with its trailing separator.
struct UserFolders {
    std::string documents;
    std::string workspace;  // documents + "Vornhome/workspace/"
    std::string script;     // documents + "Vornhome/script/"
    std::string log;        // documents + "Vornhome/log/"
    std::string alert;      // documents + "Vornhome/alert/"
};

// The folders below a documents folder (which ends with a separator).
UserFolders userFoldersBelow(const std::string& documents);

// The folders below the user's documents folder; throws std::runtime_error when the documents
// folder is unknown.
UserFolders getUserFolders();

// Makes what is missing of the folders: the documents folder and the workspace, script, log and
// alert folders below it, each private to its owner (0700); a folder that exists stays as it is.
// Below the documents folder no symbolic link is followed: a link, or a file, in the place of a
// folder is an error. Throws std::runtime_error naming the folder that could not be made.
void createUserFolders(const UserFolders& folders);

// The folder, with ".." and symbolic links resolved, when it is one of the user's workspace,
// script, log or alert folders or lies below one of them (those folders resolved the same way);
// nothing for any other folder, a relative one, or when the documents folder is unknown.
std::optional<std::filesystem::path> resolveInsideUserFolders(const std::string& folder);

}  // namespace vorn
