// The resources compiled into BrelPack: its version block and the help text "HELP" 103.
#include "packer/BrelPack.h"
#include "platform/win/Resources.h"
#include "platform/win/VersionInfo.h"

namespace vorn::packer {

namespace {

// The array type matters here: registerBrelPackResources takes the length from sizeof, so a
// pointer to the text would cut it down to a few units. The first unit, U+FEFF, is the byte order
// mark that tells a reader the stored bytes are UTF-16 with the low byte first. Line ends are
// written out as "\r\n" because the text goes into the resource unchanged.
constexpr char16_t kHelpText[] =
    u"\uFEFF"
    u"Installer Packager \r\n"
    u"\r\n"
    u"    Compresses setup files into a single self extracting file. \r\n"
    u"    The original executable is copied to executable.bak\r\n"
    u"        I.E setup.exe becomes setup.exe.bak\r\n"
    u"\r\n"
    u"    For use with the Quorl(R)Vorn installer\r\n"
    u"\r\n"
    u"USAGE:\r\n"
    u"    BrelPack pack|list|extract|strip binary [SourceDestfolder]\r\n"
    u"\r\n"
    u"Where\r\n"
    u"    binary              Specifies the executable\r\n"
    u"                           [<path>\\]setup.exe\r\n"
    u"    SourceDestfolder    Specifies the folder containing installation files \r\n"
    u"                           [<path>\\]<path>\r\n"
    u"\r\n"
    u"    Options:\r\n"
    u"       pack\t\tCompress files into an executable\r\n"
    u"       list\t\tlist the compressed files in an executable\r\n"
    u"       extract          extract compressed files from an executable\r\n"
    u"       strip            strip an executable of compressed files\r\n"
    u"       /?               Displays this help message\r\n"
    u"\r\n"
    u"\r\n"
    u"Examples:\r\n"
    u"    > BrelPack pack setup.exe Files\r\n"
    u"                        ... Compress files into Setup.exe\r\n"
    u"\r\n"
    u"    > BrelPack pack c:\\Test\\Tarn\\Setup.exe c:\\Test\\Tarn\\Files\r\n"
    u"                        ... Compress files into Setup.exe\r\n"
    u"\r\n"
    u"    > BrelPack list Setup.exe\r\n"
    u"                        ... List the files compressed into Setup.exe\r\n"
    u"\r\n"
    u"    > BrelPack extract Setup.exe Files\r\n"
    u"                        ... Extract the files compressed in Setup.exe to the folder Files \r\n"
    u"\r\n"
    u"    > BrelPack strip Setup.exe\r\n"
    u"                        ... Strip Setup.exe of all compressed files\r\n"
    u"\r\n"
    u"Notes:\r\n"
    u"    BrelPack Requirements:\r\n"
    u"\r\n"
    u"    SourceDestfolder must not contain the executable\r\n"
    u"    The executable must look inside its self for Cab files\r\n"
    u"    The installation must run successfully without compressing\r\n"
    u"\r\n"
    u"Detailed steps to pack files into setup.exe:\r\n"
    u"\r\n"
    u"    1. Use an executable and installation files that successfully install without being compressed\r\n"
    u"\r\n"
    u"    2. Move the Setup.exe to a folder parent to installation files\r\n"
    u"\r\n"
    u"For example a directory structure such as the following\r\n"
    u"\r\n"
    u"    Executable location\r\n"
    u"        c:\\Test\\Tarn\\Setup.exe \r\n"
    u"\r\n"
    u"    Installer files\r\n"
    u"        c:\\Test\\Tarn\\Files\\Readme.txt\r\n"
    u"        c:\\Test\\Tarn\\Files\\license.txt\r\n"
    u"        c:\\Test\\Tarn\\Files\\driver.inf\r\n"
    u"\r\n"
    u"    3. In a command window change directory to a folder containing setup.exe and BrelPack \r\n"
    u"        c:\\Test\\Tarn using the example above\r\n"
    u"\r\n"
    u"    4. Enter \r\n"
    u"        BrelPack pack setup.exe Files\r\n"
    u"\r\n"
    u"    5. The original setup.exe is copied to setup.exe.bak\r\n"
    u"\r\n"
    u"    6. All the files in the <Files> folder are recursively added to the setup.exe preserving the path "
    u"names\r\n"
    u"\r\n"
    u"    7. Validate that all the files have been compressed into setup.exe by typing\r\n"
    u"        BrelPack list setup.exe\r\n"
    u"\r\n"
    u"    8. A list containing all the compressed files will display\r\n";

}  // namespace

// Builds both resources in memory and hands them over under the type, id and language by which
// they can be looked up. A lookup made before this call finds neither of them.
void registerBrelPackResources() {
    std::vector<std::uint8_t> help;
    // The bound "i + 1" leaves out the terminating zero: for u"ab" the array has three units and
    // the loop takes i = 0 and 1. The resource therefore holds no terminator, and its end is known
    // only from its size.
    for (std::size_t i = 0; i + 1 < sizeof kHelpText / sizeof kHelpText[0]; ++i) {
        // Each UTF-16 unit is split by hand, low byte first, so the result does not depend on the
        // byte order of the machine. U+FEFF becomes FF FE, and "I" (0x0049) becomes 49 00.
        help.push_back(static_cast<std::uint8_t>(kHelpText[i]));
        help.push_back(static_cast<std::uint8_t>(kHelpText[i] >> 8));
    }
    // 1033 is the language id of US English. The type "HELP" and the id 103 form the key of the
    // text, so whoever looks it up has to use the same pair. The vector is moved from and must not
    // be used afterwards.
    win::registerProgramResource(L"HELP", win::makeIntResource(103), 1033, std::move(help));

    win::VersionBlock version;
    version.fileVersion = {1, 0, 0, 3};
    version.productVersion = {1, 0, 0, 3};
    version.strings = {{u"Comments", u"Internal use only"},    {u"FileDescription", u"Brel pack utility"},
                       {u"FileVersion", u"1.0.0.3"},           {u"InternalName", u"BrelPack"},
                       {u"OriginalFilename", u"BrelPack.exe"}, {u"ProductName", u"Brel Pack utility"},
                       {u"ProductVersion", u"1.0.0.3"}};
    // Windows looks for a module's version block under the type RT_VERSION with id 1, so this id
    // is fixed and not a free choice.
    win::registerProgramResource(win::makeIntResource(win::RT_VERSION_ID), win::makeIntResource(1), 1033,
                                 win::buildVersionResource(version));
}

}  // namespace vorn::packer
