// The Windows folder lock under Wine: a named mutex per folder, found again under any spelling of
// the same full path (letter case, separators, a trailing separator), freed by release.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <string>

#include "core/platform/folder_lock.h"
#include "core/platform/windows_text.h"

using namespace hakowake::platform;

namespace {

std::string temp_folder(const std::string& name) {
    wchar_t temp[MAX_PATH];
    EXPECT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
    return win::narrow(temp) + name + "_" + std::to_string(::GetCurrentProcessId());
}

TEST(FolderLockWin, OneHolderPerFolderUnderEverySpelling) {
    const std::string folder = temp_folder("Hakowake 出力");
    FolderLock first = FolderLock::try_lock(folder);
    ASSERT_TRUE(first.held());
    std::string lower = folder;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string slashes = folder;
    for (char& c : slashes)
        if (c == '\\') c = '/';
    for (const std::string& spelling : {folder, lower, slashes, folder + "\\", folder + "\\sub\\.."}) {
        const FolderLock second = FolderLock::try_lock(spelling);
        EXPECT_EQ(second.state(), FolderLock::State::busy) << spelling;
    }
    EXPECT_TRUE(FolderLock::try_lock(temp_folder("Hakowake 別")).held());

    first.release();
    EXPECT_FALSE(first.held());
    FolderLock again = FolderLock::try_lock(lower);
    EXPECT_TRUE(again.held());
    FolderLock moved = std::move(again);
    EXPECT_TRUE(FolderLock::try_lock(folder).busy());
    moved.release();
    EXPECT_TRUE(FolderLock::try_lock(folder).held());
}

}  // namespace
