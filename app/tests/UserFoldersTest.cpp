#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "app/UserFolders.h"
#include "app/tests/CommandTestSupport.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(UserFoldersTest, DocumentsFolderFollowsHome) {
    test::TempFolder folder;
    const std::string home = folder.path().string();
    {
        test::ScopedHome scoped(home);
        EXPECT_EQ(getUserDocumentsFolder(), home + "/Documents/");
        const UserFolders user = getUserFolders();
        EXPECT_EQ(user.documents, home + "/Documents/");
        EXPECT_EQ(user.workspace, home + "/Documents/Vornhome/workspace/");
        EXPECT_EQ(user.script, home + "/Documents/Vornhome/script/");
        EXPECT_EQ(user.log, home + "/Documents/Vornhome/log/");
        EXPECT_EQ(user.alert, home + "/Documents/Vornhome/alert/");
        EXPECT_FALSE(fs::exists(user.documents));  // nothing is created
    }
    {
        test::ScopedHome scoped(home + "/");
        EXPECT_EQ(getUserDocumentsFolder(), home + "/Documents/");
    }
    // Without a usable HOME the account's home stands in; it is never a relative folder.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/home")}) {
        test::ScopedHome scoped(unusable);
        const std::string documents = getUserDocumentsFolder();
        if (!documents.empty()) {
            EXPECT_EQ(documents.front(), '/');
            EXPECT_NE(documents.find("/Documents/"), std::string::npos);
        }
    }
}

TEST(UserFoldersTest, FoldersInsideAndOutside) {
    test::TempFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path vornhome = fs::canonical(folder.makeFolder("home/Documents/Vornhome"));
    for (const char* kind : {"workspace", "script", "log", "alert"}) folder.makeFolder(vornhome / kind);
    folder.makeFolder(vornhome / "logs");
    folder.makeFolder(vornhome / "log/old");
    const fs::path outside = folder.makeFolder("outside");
    fs::create_directory_symlink(outside, vornhome / "log/link");
    fs::create_directory_symlink(vornhome / "alert", folder.path() / "alert-link");
    test::ScopedHome scoped(home.string());

    struct Case {
        std::string folder;
        std::optional<fs::path> resolved;
    };
    const std::string v = vornhome.string();
    const Case cases[] = {
        {v + "/workspace", vornhome / "workspace"},
        {v + "/workspace/", vornhome / "workspace"},
        {v + "/script", vornhome / "script"},
        {v + "/alert/", vornhome / "alert"},
        {v + "/log", vornhome / "log"},
        {v + "/log/old", vornhome / "log/old"},
        {v + "/log/./old/../", vornhome / "log"},
        {v + "/log/not-yet", vornhome / "log/not-yet"},
        {(folder.path() / "alert-link").string(), vornhome / "alert"},  // a link into the folders
        {v + "/log/link", std::nullopt},                                // a link out of them
        {v + "/log/link/", std::nullopt},
        {v + "/log/../../../../outside", std::nullopt},
        {v + "/log/..", std::nullopt},
        {v, std::nullopt},
        {v + "/logs", std::nullopt},  // shares the text but not the folder
        {(home / "Documents").string(), std::nullopt},
        {outside.string(), std::nullopt},
        {"/", std::nullopt},
        {"/etc", std::nullopt},
        {"Documents/Vornhome/log", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveInsideUserFolders(c.folder), c.resolved) << c.folder;
}

TEST(UserFoldersTest, LinkedDocumentsFolderStillConfines) {
    test::TempFolder folder;
    const fs::path real = fs::canonical(folder.makeFolder("elsewhere/Docs"));
    folder.makeFolder("elsewhere/Docs/Vornhome/log");
    folder.makeFolder("home");
    fs::create_directory_symlink(real, folder.path() / "home/Documents");
    test::ScopedHome scoped((folder.path() / "home").string());
    EXPECT_EQ(resolveInsideUserFolders((folder.path() / "home/Documents/Vornhome/log").string()),
              real / "Vornhome/log");
    EXPECT_EQ(resolveInsideUserFolders((real / "Vornhome/log").string()), real / "Vornhome/log");
    EXPECT_EQ(resolveInsideUserFolders((real / "Vornhome").string()), std::nullopt);
}

}  // namespace
}  // namespace vorn
