// Moving one folder to the recycle bin: the Linux trash for real, and the shell file operation's
// outcomes (a Windows call that cannot run here) through an injected operation.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "core/errors.h"
#include "core/housekeeping/previous_output.h"
#include "core/housekeeping/previous_output_internal.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::read_file;
using hakowake::test::TempDirTest;
using hakowake::test::write_file;

namespace {

// Checks moving a folder to the recycle bin at two levels. Some tests inject a shell operation and
// look at the path and flags it receives and the message its result leads to; others run
// send_to_recycle_bin against a real trash under the test's temporary directory. Before each test
// the fixture points XDG_DATA_HOME there and enters a working directory of its own, against which
// relative paths resolve. failure_of turns RecycleBinUnavailable into its message and a normal
// return into "(no failure)", so both outcomes compare as strings, while an exception of another
// type goes on to the test.
QString failure_of(const std::function<void()>& transfer) {
    try {
        transfer();
    } catch (const RecycleBinUnavailable& e) {
        return e.message();
    }
    return QStringLiteral("(no failure)");
}

class RecycleBinTest : public TempDirTest {
protected:
    // Qt finds the home trash through XDG_DATA_HOME, so the variable has to be set before a test
    // moves anything. The xdg folder itself is deliberately not created here: one test asserts
    // that it is missing, another puts a file inside it.
    void SetUp() override {
        qputenv("XDG_DATA_HOME", path(QStringLiteral("xdg")).toUtf8());
        previous_cwd_ = QDir::currentPath();
        // A working directory of our own, to see that nothing lands in it.
        QDir().mkpath(path(QStringLiteral("cwd")));
        QDir::setCurrent(path(QStringLiteral("cwd")));
    }
    // The working directory belongs to the whole process; without this, whatever runs next would
    // start inside this test's folder.
    void TearDown() override { QDir::setCurrent(previous_cwd_); }

    QString trash_dir() const { return path(QStringLiteral("xdg/Trash")); }

private:
    QString previous_cwd_;
};

TEST_F(RecycleBinTest, FlagsAreTheRecycleBinOnes) {
    EXPECT_EQ(platform::detail::TRASH_FLAGS, 16468u);
    EXPECT_EQ(platform::detail::TRASH_FLAGS, 0x4054u);
}

TEST_F(RecycleBinTest, ShellOperationOutcomesTable) {
    struct Case {
        std::optional<platform::ShellFileOperationResult> result;  // nothing: no operation at all
        const char* message;
    };
    // A nonzero code outranks the abort flag: {0x402, true} and {0x402, false} give the same
    // message, and only {0, true} reads as called off. Codes are shown in hexadecimal, so 124
    // appears as 0x7c.
    const Case cases[] = {
        {std::nullopt, "この環境ではごみ箱へ移す機能を使えません"},
        {platform::ShellFileOperationResult{0, true}, "ごみ箱への移動が取りやめられました"},
        {platform::ShellFileOperationResult{0x402, true}, "ごみ箱へ移せませんでした(エラーコード 0x402)"},
        {platform::ShellFileOperationResult{0x402, false}, "ごみ箱へ移せませんでした(エラーコード 0x402)"},
        {platform::ShellFileOperationResult{124, false}, "ごみ箱へ移せませんでした(エラーコード 0x7c)"},
        {platform::ShellFileOperationResult{0, false}, "(no failure)"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, unsigned>> calls;
        std::optional<platform::ShellFileOperation> operation;
        if (c.result) {
            // The result is copied into the lambda, while calls is captured by reference. Both
            // calls and operation are made anew for each row, so the count below belongs to that
            // row alone.
            operation = [&calls, result = *c.result](const std::string& p, unsigned flags) {
                calls.emplace_back(p, flags);
                return result;
            };
        }
        EXPECT_EQ(failure_of([&] { detail::send_to_recycle_bin_with(QStringLiteral("talk"), operation); }),
                  QString::fromUtf8(c.message));
        if (c.result) {
            // This has to be an ASSERT: with no recorded call, calls[0] on the next line would
            // read past the end of an empty vector.
            ASSERT_EQ(calls.size(), 1u) << "exactly one call, never a second way";
            EXPECT_EQ(calls[0].second, platform::detail::TRASH_FLAGS);
        }
    }
}

TEST_F(RecycleBinTest, RelativePathIsMadeAbsoluteByText) {
    std::string seen;
    const platform::ShellFileOperation operation = [&](const std::string& p, unsigned) {
        seen = p;
        return platform::ShellFileOperationResult{};
    };
    // The "." goes, "b/.." cancels out and the trailing slash is dropped, which leaves cwd/a/talk.
    // None of these folders exists, so the path cannot come from a lookup on disk.
    detail::send_to_recycle_bin_with(QStringLiteral("a/./b/../talk/"), operation);
    EXPECT_EQ(QString::fromStdString(seen), path(QStringLiteral("cwd/a/talk")));
}

TEST_F(RecycleBinTest, FolderGoesToTheTrashEvenWhenTheDataFolderIsMissing) {
    ASSERT_FALSE(QFileInfo::exists(path(QStringLiteral("xdg"))));
    const QString folder = path(QStringLiteral("books/朗読 第1巻"));
    write_file(folder + QStringLiteral("/CD1/01.wav"), "one");
    write_file(folder + QStringLiteral("/.Hakowakeの出力フォルダ"), "marker");

    send_to_recycle_bin(folder);

    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(read_file(trash_dir() + QStringLiteral("/files/朗読 第1巻/CD1/01.wav")), "one");
    const QByteArray info = read_file(trash_dir() + QStringLiteral("/info/朗読 第1巻.trashinfo"));
    // Qt 6.4 writes the path as it is; later versions percent-encode it as the trash format asks.
    bool names_origin = false;
    // fromPercentEncoding leaves text without a percent sign as it is, so one comparison accepts
    // both spellings. mid(5) skips the five characters of "Path=".
    for (const QByteArray& line : info.split('\n'))
        if (line.startsWith("Path=") && QUrl::fromPercentEncoding(line.mid(5)) == folder) names_origin = true;
    EXPECT_TRUE(names_origin) << info.toStdString();
    // Nothing strayed into the working directory.
    EXPECT_TRUE(QDir(path(QStringLiteral("cwd"))).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // And it can be put back.
    ASSERT_TRUE(QDir().rename(trash_dir() + QStringLiteral("/files/朗読 第1巻"), folder));
    EXPECT_EQ(read_file(folder + QStringLiteral("/CD1/01.wav")), "one");
}

TEST_F(RecycleBinTest, RelativeFolderGoesToTheTrash) {
    write_file(path(QStringLiteral("cwd/talk/01.wav")), "x");
    send_to_recycle_bin(QStringLiteral("talk"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("cwd/talk"))));
    EXPECT_TRUE(QFileInfo(trash_dir() + QStringLiteral("/files/talk/01.wav")).isFile());
}

TEST_F(RecycleBinTest, SameNameTwiceKeepsBoth) {
    write_file(path(QStringLiteral("a/talk/01.wav")), "first");
    send_to_recycle_bin(path(QStringLiteral("a/talk")));
    write_file(path(QStringLiteral("a/talk/01.wav")), "second");
    send_to_recycle_bin(path(QStringLiteral("a/talk")));
    // The second item cannot also be called talk, and the name it gets is left open. The test
    // therefore lists the folder and looks for both contents in either order.
    const QStringList items = QDir(trash_dir() + QStringLiteral("/files")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(items.size(), 2);
    QList<QByteArray> contents;
    for (const QString& item : items)
        contents << read_file(trash_dir() + QStringLiteral("/files/") + item + QStringLiteral("/01.wav"));
    EXPECT_TRUE(contents.contains("first"));
    EXPECT_TRUE(contents.contains("second"));
}

TEST_F(RecycleBinTest, UnusableTrashFailsAndLeavesTheFolder) {
    // With a regular file at this path, the files and info folders cannot be created beneath it,
    // so the transfer has to fail.
    write_file(trash_dir(), "a file where the trash folder belongs");
    const QString folder = path(QStringLiteral("talk"));
    write_file(folder + QStringLiteral("/01.wav"), "kept");
    const QString message = failure_of([&] { send_to_recycle_bin(folder); });
    // Only the text up to "0x" is compared, because the digits depend on the underlying error.
    EXPECT_TRUE(message.startsWith(QStringLiteral("ごみ箱へ移せませんでした(エラーコード 0x")))
        << message.toStdString();
    EXPECT_EQ(read_file(folder + QStringLiteral("/01.wav")), "kept");
}

TEST_F(RecycleBinTest, MissingFolderFails) {
    const QString message = failure_of([&] { send_to_recycle_bin(path(QStringLiteral("nothing"))); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("ごみ箱へ移せませんでした(エラーコード 0x")))
        << message.toStdString();
}

TEST_F(RecycleBinTest, FailureMessageTable) {
    const QString head = QStringLiteral("前回の結果フォルダをごみ箱へ移せなかったため、処理を始めませんでした。\n\n");
    const QString tail = QStringLiteral(
        "\n\nフォルダは消していません。ご自身でごみ箱へ移すか別の場所へ移してから、もう一度実行してください。");
    // With an empty list of folders already moved, the message ends at the tail. The second case
    // adds a closing paragraph with one path per line in the order given; /b/three, the folder
    // that failed, is not in it.
    EXPECT_EQ(detail::trash_failure_message(QStringLiteral("/b/two"), QStringLiteral("フォルダが残っています"), {}),
              head + QStringLiteral("/b/two\n  (フォルダが残っています)") + tail);
    EXPECT_EQ(detail::trash_failure_message(QStringLiteral("/b/three"), QStringLiteral("X"),
                                            {QStringLiteral("/b/one"), QStringLiteral("/b/two")}),
              head + QStringLiteral("/b/three\n  (X)") + tail +
                  QStringLiteral("\n\n次のフォルダは既にごみ箱へ移しました(ごみ箱から元に戻せます):\n/b/one\n/b/two"));
}

}  // namespace
