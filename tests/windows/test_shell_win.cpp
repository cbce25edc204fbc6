// Files, drives and the recycle bin on Windows under Wine: the hidden marker, drive types of
// roots, UNC shares and paths without a drive, and the real SHFileOperationW transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "core/platform/drive.h"
#include "core/platform/files.h"
#include "core/platform/recycle_bin.h"
#include "core/platform/trash.h"
#include "wine_test_support.h"

// After windows.h (through wine_test_support.h): shellapi.h needs its types.
// clang-format off
#include <shellapi.h>
// clang-format on

using namespace hakowake;
using namespace hakowake::test;

using platform::DriveType;

// The scoped kinds carry the numbers that GetDriveTypeW answers with.
static_assert(static_cast<int>(DriveType::unknown) == DRIVE_UNKNOWN);
static_assert(static_cast<int>(DriveType::no_root_dir) == DRIVE_NO_ROOT_DIR);
static_assert(static_cast<int>(DriveType::removable) == DRIVE_REMOVABLE);
static_assert(static_cast<int>(DriveType::fixed) == DRIVE_FIXED);
static_assert(static_cast<int>(DriveType::remote) == DRIVE_REMOTE);
static_assert(static_cast<int>(DriveType::cdrom) == DRIVE_CDROM);
static_assert(static_cast<int>(DriveType::ramdisk) == DRIVE_RAMDISK);
static_assert(platform::shell::fo_delete == FO_DELETE);
static_assert(platform::shell::fof_silent == FOF_SILENT);
static_assert(platform::shell::fof_no_confirmation == FOF_NOCONFIRMATION);
static_assert(platform::shell::fof_allow_undo == FOF_ALLOWUNDO);
static_assert(platform::shell::fof_want_nuke_warning == FOF_WANTNUKEWARNING);

namespace {

// ---- Hidden marker --------------------------------------------------------------------------

bool hidden(const std::wstring& path) { return (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0; }

TEST(SetHidden, MakesAFileHidden) {
    TempDir dir;
    const std::wstring file = dir / L"出力フォルダの印";
    write_file(file, "x\r\n");
    ASSERT_FALSE(hidden(file));
    platform::set_hidden(narrow(file));
    EXPECT_TRUE(hidden(file));
}

// Wine shows every Unix file whose name begins with a dot as hidden, so there the marker is
// hidden before the call; on Windows only the call hides it. Either way it ends up hidden.
TEST(SetHidden, MakesTheMarkerHidden) {
    TempDir dir;
    const std::wstring marker = dir / L".Hakowakeの出力フォルダ";
    write_file(marker, "x\r\n");
    EXPECT_EQ(hidden(marker), running_under_wine());
    platform::set_hidden(narrow(marker));
    EXPECT_TRUE(hidden(marker));
}

TEST(SetHidden, AMissingFileIsNoError) {
    TempDir dir;
    platform::set_hidden(narrow(dir / L"missing"));
    platform::set_hidden("");
    EXPECT_FALSE(exists(dir / L"missing"));
}

// ---- Drive types ----------------------------------------------------------------------------

// A drive letter that no drive uses here.
std::wstring unused_drive_letter() {
    const DWORD used = ::GetLogicalDrives();
    for (int i = 25; i >= 3; --i)
        if (!(used & (1u << i))) return std::wstring(1, static_cast<wchar_t>(L'A' + i));
    return L"";
}

TEST(DriveType, TheSystemDriveIsFixed) {
    wchar_t windows[MAX_PATH];
    ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring dir = windows;
    EXPECT_EQ(platform::drive_type(narrow(dir)), DriveType::fixed);
    EXPECT_EQ(platform::drive_type(narrow(dir.substr(0, 2))), DriveType::fixed);
    EXPECT_EQ(platform::drive_type(narrow(L"\\\\?\\" + dir)), DriveType::fixed);
    TempDir temp;
    EXPECT_EQ(platform::drive_type(narrow(temp / L"第1章")), DriveType::fixed);
}

TEST(DriveType, NoDrivePartIsUnknown) {
    for (const char* path : {"", "relative\\path", "\\rooted\\without\\drive", "\\\\server", "1:\\x"})
        EXPECT_EQ(platform::drive_type(path), DriveType::unknown) << path;
}

TEST(DriveType, AnUnusedLetterHasNoRoot) {
    const std::wstring letter = unused_drive_letter();
    ASSERT_FALSE(letter.empty());
    EXPECT_EQ(platform::drive_type(narrow(letter + L":\\books\\talk")), DriveType::no_root_dir);
}

// Drive letters that scripts/test_windows.sh sets up in the Wine prefix as other drive kinds,
// handed over as HAKOWAKE_WINE_DRIVES="R:cdrom,S:floppy,...".
TEST(DriveType, ConfiguredDrivesReportTheirKind) {
    const char* configured = std::getenv("HAKOWAKE_WINE_DRIVES");
    if (!configured) GTEST_SKIP() << "run through scripts/test_windows.sh";
    const std::map<std::string, DriveType> kinds = {{"hd", DriveType::fixed},
                                                    {"cdrom", DriveType::cdrom},
                                                    {"floppy", DriveType::removable},
                                                    {"network", DriveType::remote},
                                                    {"ramdisk", DriveType::ramdisk}};
    std::string list = configured;
    int checked = 0;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        at = end + 1;
        const std::string letter = item.substr(0, 1);
        const std::string kind = item.substr(2);
        ASSERT_TRUE(kinds.count(kind)) << kind;
        EXPECT_EQ(platform::drive_type(letter + ":\\books\\talk"), kinds.at(kind)) << item;
        EXPECT_EQ(platform::drive_type(letter + ":"), kinds.at(kind)) << item;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// GetDriveTypeW is asked about the share's root. Wine cannot reach SMB shares and reports no root
// for both forms; Windows says DRIVE_REMOTE for a reachable share and no root for a missing one.
TEST(DriveType, UncSharesAreAskedAboutTheShareRoot) {
    const std::vector<std::pair<std::string, std::wstring>> cases = {
        {"\\\\hakowake-no-such-server\\share\\books", L"\\\\hakowake-no-such-server\\share\\"},
        {"\\\\?\\UNC\\hakowake-no-such-server\\share\\b", L"\\\\?\\UNC\\hakowake-no-such-server\\share\\"},
    };
    for (const auto& [path, root] : cases) {
        const DriveType type = platform::drive_type(path);
        EXPECT_EQ(static_cast<int>(type), static_cast<int>(::GetDriveTypeW(root.c_str()))) << path;
        EXPECT_NE(type, DriveType::fixed) << path;
        if (running_under_wine()) {
            EXPECT_EQ(type, DriveType::no_root_dir) << path;
        }
    }
}

// ---- Recycle bin ----------------------------------------------------------------------------

TEST(RecycleBin, ShellFileOperationIsBound) {
    const auto operation = platform::detail::load_shell_file_operation();
    ASSERT_TRUE(operation.has_value());
    EXPECT_TRUE(static_cast<bool>(*operation));
}

TEST(RecycleBin, AFolderWithContentGoesToTheRecycleBin) {
    TempDir dir;
    const std::wstring folder = dir / L"第1章の出力 it's";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((folder + L"\\CD1").c_str(), nullptr));
    write_file(folder + L"\\CD1\\01.wav", "RIFF");
    write_file(folder + L"\\.Hakowakeの出力フォルダ", "x");
    const std::wstring beside = dir / L"第1章の出力 it's2";
    ASSERT_TRUE(::CreateDirectoryW(beside.c_str(), nullptr));

    EXPECT_EQ(platform::detail::recycle_bin_failure(platform::detail::load_shell_file_operation(), narrow(folder)),
              std::nullopt);
    EXPECT_FALSE(exists(folder));
    // Exactly one path was in the list: the folder beside it, whose name starts the same, stays.
    EXPECT_TRUE(exists(beside));
    if (const char* trash = std::getenv("HAKOWAKE_WINE_TRASH")) {
        EXPECT_TRUE(exists(widen(trash) + L"\\files\\第1章の出力 it's\\CD1\\01.wav")) << trash;
    }
}

// Windows answers a missing folder with a non-zero result code. Wine answers 0 with the aborted
// flag set; the result code is still looked at first, and the abort message follows from it.
TEST(RecycleBin, AMissingFolderFails) {
    TempDir dir;
    const auto operation = platform::detail::load_shell_file_operation();
    ASSERT_TRUE(operation);
    const std::string missing = narrow(dir / L"missing");
    const platform::ShellFileOperationResult result = (*operation)(missing, platform::detail::TRASH_FLAGS);
    if (running_under_wine()) {
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(result.aborted);
        EXPECT_EQ(platform::detail::recycle_bin_failure(operation, missing), platform::kRecycleBinAbortedMessage);
    } else {
        EXPECT_NE(result.code, 0);
        EXPECT_EQ(platform::detail::recycle_bin_failure(operation, missing),
                  platform::detail::recycle_bin_error_code_message(result.code));
    }
}

}  // namespace
