// The Linux folder lock on real folders: one holder at a time, nothing written into the folder,
// freed by release, by moving, and never carried into a child process.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include "core/platform/folder_lock.h"
#include "support/test_support.h"

using namespace hakowake::platform;
using hakowake::test::TempDirTest;

namespace {

class FolderLockPosix : public TempDirTest {
protected:
    std::string folder() const { return path("出力").toStdString(); }
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(path("出力"))); }
};

TEST_F(FolderLockPosix, OneHolderAtATimeAndNothingWritten) {
    FolderLock first = FolderLock::try_lock(folder());
    ASSERT_TRUE(first.held());
    EXPECT_EQ(FolderLock::try_lock(folder()).state(), FolderLock::State::busy);
    // The same folder under another spelling is the same folder.
    EXPECT_TRUE(FolderLock::try_lock(path("出力/../出力/").toStdString()).busy());
    EXPECT_TRUE(QDir(path("出力")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

    FolderLock moved = std::move(first);
    EXPECT_EQ(first.state(), FolderLock::State::released);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(FolderLock::try_lock(folder()).busy());
    moved.release();
    EXPECT_TRUE(FolderLock::try_lock(folder()).held());
    {
        const FolderLock scoped = FolderLock::try_lock(folder());
        EXPECT_TRUE(scoped.held());
    }
    EXPECT_TRUE(FolderLock::try_lock(folder()).held());
    EXPECT_EQ(FolderLock::try_lock(path("ない").toStdString()).state(), FolderLock::State::unavailable);
}

TEST_F(FolderLockPosix, ChildProcessesDoNotKeepTheLock) {
    FolderLock lock = FolderLock::try_lock(folder());
    ASSERT_TRUE(lock.held());
    QProcess child;
    child.start("sleep", {"30"});
    ASSERT_TRUE(child.waitForStarted());
    lock.release();
    EXPECT_TRUE(FolderLock::try_lock(folder()).held());
    child.kill();
    child.waitForFinished();
}

}  // namespace
#endif
