// Folder trees under Wine: names described without following links, listings, and removal that
// stops at a directory link and never touches what it points to.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>

#include "core/platform/tree.h"
#include "core/platform/windows_text.h"

using namespace hakowake::platform;

namespace {

class TreeWin : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
        root_ = win::narrow(temp) + "hakowake_tree_test_" + std::to_string(::GetCurrentProcessId());
        remove_tree(root_);
        ASSERT_TRUE(::CreateDirectoryW(win::widen(root_).c_str(), nullptr));
    }
    void TearDown() override { remove_tree(root_); }

    std::string at(const std::string& rel) const { return root_ + "\\" + rel; }
    void make_dir(const std::string& rel) { ASSERT_TRUE(::CreateDirectoryW(win::widen(at(rel)).c_str(), nullptr)); }
    void make_file(const std::string& rel) {
        HANDLE h = ::CreateFileW(win::widen(at(rel)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(h, "data", 4, &written, nullptr);
        ::CloseHandle(h);
    }

    std::string root_;
};

TEST_F(TreeWin, DescribesAndListsJapaneseNames) {
    make_dir("録音 'a'");
    make_file("録音 'a'\\第1章.wav");
    const auto dir = node_info(at("録音 'a'"));
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->exists && dir->is_dir && !dir->is_link);
    EXPECT_GT(dir->mtime, 1.0e9);  // seconds since 1970, not since 1601
    const auto names = list_directory(at("録音 'a'"));
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"第1章.wav"});
    const auto missing = node_info(at("nothing"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->exists);
    EXPECT_FALSE(list_directory(at("nothing")).has_value());
}

TEST_F(TreeWin, RemovesTreesWithReadOnlyFiles) {
    make_dir("out");
    make_dir("out\\CD1");
    make_file("out\\CD1\\01.wav");
    ::SetFileAttributesW(win::widen(at("out\\CD1\\01.wav")).c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(remove_tree(at("out")));
    EXPECT_FALSE(node_info(at("out"))->exists);
    EXPECT_TRUE(remove_tree(at("never there")));
}

TEST_F(TreeWin, DirectoryLinkIsRemovedAsItselfOnly) {
    make_dir("keep");
    make_file("keep\\precious.txt");
    make_dir("sweep");
    const std::wstring link = win::widen(at("sweep\\link"));
    const BOOL made = ::CreateSymbolicLinkW(link.c_str(), win::widen(at("keep")).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
    // Wine 8 answers success without making anything; Windows without the privilege refuses.
    if (!made || !node_info(at("sweep\\link"))->exists)
        GTEST_SKIP() << "no directory link could be made here (Wine's CreateSymbolicLinkW makes none)";
    const auto info = node_info(at("sweep\\link"));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->is_link);
    EXPECT_FALSE(info->is_dir);
    EXPECT_FALSE(list_directory(at("sweep\\link")).has_value());
    EXPECT_TRUE(remove_tree(at("sweep")));
    EXPECT_TRUE(node_info(at("keep\\precious.txt"))->exists);
}

}  // namespace
