// The command line's steps before a run: questions on the terminal ("no" by default, --yes, no
// terminal), the free-space question and the clearing of earlier results into the real trash.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

// The front end's sources are not in a library of their own; this test compiles the one it checks.
#include "app/cli_prerun.h"
#include "core/runs/output_folders.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// A terminal whose input is `typed` and whose output is kept.
class FakeTerminal {
public:
    // Writes all the answers in advance and rewinds, so reading starts at the first byte and meets
    // end of file after the last. Both temporary files vanish when closed.
    FakeTerminal(const QByteArray& typed, bool interactive) {
        in_ = std::tmpfile();
        out_ = std::tmpfile();
        std::fwrite(typed.constData(), 1, static_cast<std::size_t>(typed.size()), in_);
        std::rewind(in_);
        // `terminal` only borrows the two streams; this object owns them and closes them, so it
        // must outlive every use of `terminal`.
        terminal.in = in_;
        terminal.out = out_;
        terminal.interactive = interactive;
    }
    ~FakeTerminal() {
        std::fclose(in_);
        std::fclose(out_);
    }
    // Flushes and reads from the beginning, so every call returns the whole output so far, and a
    // test may call it repeatedly.
    QString shown() const {
        std::fflush(out_);
        std::rewind(out_);
        QByteArray all;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out_)) > 0;)
            all.append(buffer, static_cast<qsizetype>(n));
        // Decoded only once everything is collected: a Japanese character may be split between two
        // reads of 4096 bytes.
        return QString::fromUtf8(all);
    }
    cli::Terminal terminal;

private:
    std::FILE* in_;
    std::FILE* out_;
};

TEST(AskYesNoTest, AnswersTable) {
    struct Case {
        const char* typed;
        bool interactive;
        bool assume_yes;
        bool answer;
    };
    // Case and surrounding spaces do not matter, and a last line without a newline still counts.
    // An empty line, end of input or an unknown word means no. With `assume_yes` even a typed "n"
    // gives yes.
    const Case cases[] = {
        {"y\n", true, false, true},    {"yes\n", true, false, true},    {" Y \n", true, false, true},
        {"はい\n", true, false, true}, {"y", true, false, true},        {"\n", true, false, false},
        {"n\n", true, false, false},   {"maybe\n", true, false, false}, {"", true, false, false},
        {"y\n", false, false, false},  // no terminal: no, whatever is there
        {"", false, true, true},       // --yes without reading
        {"n\n", true, true, true},
    };
    for (const Case& c : cases) {
        FakeTerminal t(c.typed, c.interactive);
        EXPECT_EQ(cli::ask_yes_no(QStringLiteral("題"), QStringLiteral("本文"), c.assume_yes, t.terminal), c.answer)
            << c.typed << " interactive=" << c.interactive;
        // The question is shown in every case, also when no answer is read.
        EXPECT_TRUE(t.shown().contains(QStringLiteral("【題】\n本文\n")));
    }
}

class PrerunTest : public TempDirTest {
protected:
    // The code under test runs in this process, so the variable is set here and not for a child.
    // It puts the trash inside the test's own directory, where the tests can look into it.
    void SetUp() override { qputenv("XDG_DATA_HOME", path(QStringLiteral("xdg")).toUtf8()); }

    QString make_input(const QString& name) {
        QString file = path(name);
        hakowake::test::make_audio(file, QStringLiteral("sine=frequency=440"), 1, 8000, 1);
        return file;
    }
    // Uses create_output_dir because a folder made with plain mkpath is refused, as
    // RefusalIsShownAndNothingIsAsked shows, and would never reach the question.
    void make_earlier_result(const QString& folder) {
        create_output_dir(folder).release();
        QFile f(folder + QStringLiteral("/01.wav"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old chapter");
    }
    // Reports 2^50 bytes free for any path, so the question about space does not come up. The cast
    // comes before the shift because 1 << 50 would overflow an int.
    static FreeBytesFunction plenty() {
        return [](const QString&) { return qint64(1) << 50; };
    }
};

TEST_F(PrerunTest, YesMovesTheEarlierResultToTheTrash) {
    const QString input = make_input(QStringLiteral("talk.wav"));
    const QString folder = output_dir_for_video(input);
    make_earlier_result(folder);
    FakeTerminal t("y\n", true);
    EXPECT_TRUE(cli::prepare_run({input}, output_targets({input}, false, false), {}, t.terminal, plenty()));
    EXPECT_FALSE(QFileInfo::exists(folder));
    // The folder goes to the trash as a whole, under its own name and with its content.
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("xdg/Trash/files/talk/01.wav"))).isFile());
    EXPECT_TRUE(t.shown().contains(trash_question({folder})));
}

TEST_F(PrerunTest, NoAnswerOrNoTerminalStartsNothing) {
    const QString input = make_input(QStringLiteral("talk.wav"));
    const QString folder = output_dir_for_video(input);
    make_earlier_result(folder);
    // Two ways to a no: Enter at a terminal, and a "y" that does not count because there is no
    // terminal. The earlier result is made once, so the second round also relies on the first
    // having left it in place.
    for (const auto& [typed, interactive] : {std::pair{"\n", true}, std::pair{"y\n", false}}) {
        FakeTerminal t(typed, interactive);
        EXPECT_FALSE(cli::prepare_run({input}, output_targets({input}, false, false), {}, t.terminal, plenty()));
        EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/01.wav")).isFile());
        EXPECT_TRUE(t.shown().endsWith(QStringLiteral("処理を始めませんでした。\n"))) << t.shown().toStdString();
    }
}

TEST_F(PrerunTest, YesOptionAnswersWithoutATerminal) {
    const QString input = make_input(QStringLiteral("talk.wav"));
    make_earlier_result(output_dir_for_video(input));
    // No input and no terminal, so the yes can come only from `assume_yes`.
    FakeTerminal t("", false);
    cli::TerminalChoices choices;
    choices.assume_yes = true;
    EXPECT_TRUE(cli::prepare_run({input}, output_targets({input}, false, false), choices, t.terminal, plenty()));
    EXPECT_FALSE(QFileInfo::exists(output_dir_for_video(input)));
}

TEST_F(PrerunTest, RefusalIsShownAndNothingIsAsked) {
    const QString input = make_input(QStringLiteral("talk.wav"));
    // A folder at the output path that the app did not make, with a user's file in it.
    QDir().mkpath(output_dir_for_video(input));
    QFile user(output_dir_for_video(input) + QStringLiteral("/mine.txt"));
    ASSERT_TRUE(user.open(QIODevice::WriteOnly));
    user.close();
    // A "y" is ready, so if the question were asked after all, the folder would be cleared and the
    // checks below would fail.
    FakeTerminal t("y\n", true);
    EXPECT_FALSE(cli::prepare_run({input}, output_targets({input}, false, false), {}, t.terminal, plenty()));
    const QString shown = t.shown();
    EXPECT_TRUE(shown.contains(QStringLiteral("【前回の結果を片づけられません】"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("  (このアプリが作ったフォルダか確認できません)")));
    EXPECT_FALSE(shown.contains(TRASH_QUESTION_TITLE));
    EXPECT_TRUE(QFileInfo(user.fileName()).isFile());
}

TEST_F(PrerunTest, ShortfallIsAskedFirstAndNoStopsBeforeTheClearing) {
    const QString input = make_input(QStringLiteral("talk.wav"));
    make_earlier_result(output_dir_for_video(input));
    // Zero bytes free makes even the one-second input fall short.
    const FreeBytesFunction nothing_free = [](const QString&) { return qint64(0); };
    {
        // The "n" answers the question about space. It must end the run before the trash question,
        // and the earlier result has to survive for the second block.
        FakeTerminal t("n\n", true);
        EXPECT_FALSE(cli::prepare_run({input}, output_targets({input}, false, false), {}, t.terminal, nothing_free));
        EXPECT_TRUE(t.shown().contains(
            QStringLiteral("【空き容量が足りないおそれがあります】\n空き容量が足りないおそれがあります。")));
        EXPECT_FALSE(t.shown().contains(TRASH_QUESTION_TITLE));
        EXPECT_TRUE(QFileInfo::exists(output_dir_for_video(input)));
    }
    {
        // One line for each question, space first and then trash; the first read must not swallow
        // the second answer.
        FakeTerminal t("y\ny\n", true);
        EXPECT_TRUE(cli::prepare_run({input}, output_targets({input}, false, false), {}, t.terminal, nothing_free));
        EXPECT_FALSE(QFileInfo::exists(output_dir_for_video(input)));
    }
}

TEST_F(PrerunTest, NothingEarlierAndRoomEnoughAsksNothing) {
    const QString input = make_input(QStringLiteral("talk.wav"));
    // With no input, any question would be answered no and prepare_run would return false.
    FakeTerminal t("", true);
    EXPECT_TRUE(cli::prepare_run({input}, output_targets({input}, false, false), {}, t.terminal, plenty()));
    EXPECT_TRUE(t.shown().isEmpty()) << t.shown().toStdString();
}

}  // namespace
