/*
 * Tests how the user folders below Documents/Vornhome are named, how a path is confined to them,
 * and how they are created. The naming and confinement tests place HOME with ScopedHome, because
 * the functions they call take no home. The creation tests hand a documents path to
 * userFoldersBelow and pass its result to createUserFolders. Layouts are real folders and links
 * inside a temporary folder, since links and modes decide the outcomes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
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
        // The inner block ends this ScopedHome before the next one is made, so two of them never
        // overlap.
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
        // A HOME that already ends in a slash must not give a double one: "/tmp/x/" still leads to
        // "/tmp/x/Documents/".
        test::ScopedHome scoped(home + "/");
        EXPECT_EQ(getUserDocumentsFolder(), home + "/Documents/");
    }
    // Without a usable HOME the account's home stands in; it is never a relative folder.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/home")}) {
        test::ScopedHome scoped(unusable);
        const std::string documents = getUserDocumentsFolder();
        // An empty answer passes too; what is ruled out is a non-empty path that is relative or
        // lacks the Documents folder.
        if (!documents.empty()) {
            EXPECT_EQ(documents.front(), '/');
            EXPECT_NE(documents.find("/Documents/"), std::string::npos);
        }
    }
}

TEST(UserFoldersTest, FoldersInsideAndOutside) {
    test::TempFolder folder;
    const fs::path home = folder.path() / "home";
    // The expected paths are compared with resolved ones, and the temporary directory may itself
    // be reached through a link, hence canonical(). It needs an existing path, so the folder is
    // made first.
    const fs::path vornhome = fs::canonical(folder.makeFolder("home/Documents/Vornhome"));
    for (const char* kind : {"workspace", "script", "log", "alert"}) folder.makeFolder(vornhome / kind);
    // This sibling really exists, so the "/logs" case is refused for lying outside the log folder
    // and not for being absent. A plain text prefix check against "/log" would let it through.
    folder.makeFolder(vornhome / "logs");
    folder.makeFolder(vornhome / "log/old");
    const fs::path outside = folder.makeFolder("outside");
    fs::create_directory_symlink(outside, vornhome / "log/link");
    fs::create_directory_symlink(vornhome / "alert", folder.path() / "alert-link");
    test::ScopedHome scoped(home.string());

    struct Case {
        std::string folder;
        // nullopt stands for a refused path; otherwise this is the fully resolved folder.
        std::optional<fs::path> resolved;
    };
    const std::string v = vornhome.string();
    // The accepted cases show that a trailing slash, dot segments and a folder that does not exist
    // yet are all fine as long as the result stays inside one of the four folders. In the refused
    // "/log/../../../../outside", the four steps up pass Vornhome, Documents and home and reach
    // the temporary folder, so it names the existing outside folder. Vornhome itself is refused as
    // well, being only the parent of the permitted folders.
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

// Documents is a link here, so the permitted folders have to be resolved as well as the path asked
// about. Comparing a resolved path with the unresolved home/Documents would refuse everything.
TEST(UserFoldersTest, LinkedDocumentsFolderStillConfines) {
    test::TempFolder folder;
    const fs::path real = fs::canonical(folder.makeFolder("elsewhere/Docs"));
    folder.makeFolder("elsewhere/Docs/Vornhome/log");
    folder.makeFolder("home");
    fs::create_directory_symlink(real, folder.path() / "home/Documents");
    test::ScopedHome scoped((folder.path() / "home").string());
    EXPECT_EQ(resolveInsideUserFolders((folder.path() / "home/Documents/Vornhome/log").string()),
              real / "Vornhome/log");
    // The same folder named by its real location is accepted too, though that spelling never
    // mentions the home.
    EXPECT_EQ(resolveInsideUserFolders((real / "Vornhome/log").string()), real / "Vornhome/log");
    EXPECT_EQ(resolveInsideUserFolders((real / "Vornhome").string()), std::nullopt);
}

// Gives the permission bits without the file type, so a folder with st_mode 040700 yields 0700.
// lstat does not follow a link, so a link standing in for a folder is not mistaken for it. A
// missing path gives 0, which matches none of the modes expected below.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UserFoldersTest, MissingFoldersAreMadePrivate) {
    struct Case {
        const char* name;
        // Lays out the home; returns the real documents folder.
        std::function<fs::path(const test::TempFolder&)> layout;
        // The mode expected of the documents folder afterwards; 0 marks the case whose log folder
        // already exists and has to stay as it was.
        mode_t documentsMode;
    };
    // The first layout only names the documents folder without making it, so its 0700 has to come
    // from createUserFolders. The others set their modes explicitly, because the mode of a newly
    // made folder depends on the umask.
    const Case cases[] = {
        {"no documents folder", [](const test::TempFolder& f) { return f.path() / "home/Documents"; }, 0700},
        {"a documents folder keeps its mode",
         [](const test::TempFolder& f) {
             const fs::path documents = f.makeFolder("home/Documents");
             fs::permissions(documents, fs::perms(0755));
             return documents;
         },
         0755},
        {"a linked documents folder is the user's to place",
         [](const test::TempFolder& f) {
             const fs::path real = f.makeFolder("elsewhere/Docs");
             fs::permissions(real, fs::perms(0750));
             fs::create_directory_symlink(real, f.path() / "home/Documents");
             return real;
         },
         0750},
        {"a log folder with a log keeps both",
         [](const test::TempFolder& f) {
             f.write("home/Documents/Vornhome/log/VornLog.csv", "kept");
             fs::permissions(f.path() / "home/Documents/Vornhome/log", fs::perms(0750));
             return f.path() / "home/Documents";
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        // The home has to exist beforehand: createUserFolders makes the documents folder but not
        // the home above it, as the last test shows.
        folder.makeFolder("home");
        const fs::path documents = c.layout(folder);
        // Creation goes through home/Documents, which may be a link, while the checks below look
        // at the real folder the layout returned.
        const UserFolders user = userFoldersBelow((folder.path() / "home/Documents/").string());
        createUserFolders(user);
        for (const char* kind : {"workspace", "script", "alert"})
            EXPECT_EQ(modeOf(documents / "Vornhome" / kind), 0700u) << kind;
        if (c.documentsMode != 0) {
            EXPECT_EQ(modeOf(documents / "Vornhome/log"), 0700u);
            EXPECT_EQ(modeOf(documents), c.documentsMode);
        } else {
            EXPECT_EQ(modeOf(documents / "Vornhome/log"), 0750u);
            // "kept" is four bytes long, so this size shows that the log was neither emptied nor
            // appended to.
            EXPECT_EQ(fs::file_size(documents / "Vornhome/log/VornLog.csv"), 4u);
        }
        // The next start finds everything in place.
        EXPECT_NO_THROW(createUserFolders(user));
    }
}

TEST(UserFoldersTest, NothingIsMadeThroughALinkOrAFileInAFoldersPlace) {
    struct Case {
        const char* name;
        // Puts the obstacle in place; `target` is an empty folder that the links point at or
        // below.
        std::function<void(const test::TempFolder&, const fs::path& target)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"link at Vornhome",
         [](const test::TempFolder& f, const fs::path& target) {
             fs::create_directory_symlink(target, f.makeFolder("home/Documents") / "Vornhome");
         },
         "a symbolic link stands in its place"},
        {"link at log",
         [](const test::TempFolder& f, const fs::path& target) {
             fs::create_directory_symlink(target, f.makeFolder("home/Documents/Vornhome") / "log");
         },
         "a symbolic link stands in its place"},
        {"dangling link at alert",
         [](const test::TempFolder& f, const fs::path& target) {
             // Nothing exists at target/none, so a check that follows links would report the place
             // as free. The link itself has to be noticed.
             fs::create_symlink(target / "none", f.makeFolder("home/Documents/Vornhome") / "alert");
         },
         "a symbolic link stands in its place"},
        {"file at script",
         [](const test::TempFolder& f, const fs::path&) { f.write("home/Documents/Vornhome/script", "x"); },
         "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const fs::path target = folder.makeFolder("target");
        folder.makeFolder("home");
        c.plant(folder, target);
        try {
            createUserFolders(userFoldersBelow((folder.path() / "home/Documents/").string()));
            // This records a failure without throwing a runtime_error, so a missing exception is
            // not hidden by the handler below.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // The error alone is not enough: nothing may have been created through the link before it
        // was raised.
        EXPECT_TRUE(fs::is_empty(target));
    }
    // No home: nothing to make the documents folder in.
    test::TempFolder folder;
    // The parent of Documents is missing here, and the call has to fail without creating it.
    EXPECT_THROW(createUserFolders(userFoldersBelow((folder.path() / "gone/Documents/").string())),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(folder.path() / "gone"));
}

}  // namespace
}  // namespace vorn
