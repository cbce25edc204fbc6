// hakowake-cli music as a user runs it: report lines, results, exit status, and Ctrl-C.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <csignal>
#include <thread>

#include "support/test_support.h"

using hakowake::test::TempDirTest;

namespace {

QString cli_program() { return QStringLiteral(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli"); }

class CliMusic : public TempDirTest {
protected:
    void SetUp() override { QDir().mkpath(path("systmp")); }

public:
    // Starts hakowake-cli with `args`, or the program that `args` begins with when it is a path.
    void start(QProcess& p, QStringList args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", path("systmp"));
        env.insert("XDG_DATA_HOME", path("xdg"));  // an earlier result goes to a trash of the test's own
        p.setProcessEnvironment(env);
        const QString program = args.front().startsWith('/') ? args.takeFirst() : cli_program();
        p.start(program, args);
        ASSERT_TRUE(p.waitForStarted());
    }
};

TEST_F(CliMusic, PrintsReportsResultAndAdvice) {
    const QString a = path("a b.wav");
    hakowake::test::make_audio(a, "sine", 5, 44100, 2);  // CD audio: no warning lines
    QProcess p;
    start(p, {"music", a});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(out.size(), 5);
    EXPECT_EQ(out[0], "--- 音楽モード: 1件 ---");
    EXPECT_EQ(out[1], "[経過 0秒] 1件の音声を取り出し中...");
    EXPECT_EQ(out[out.size() - 2], "出力先: " + path("CD詰め込み結果"));
    EXPECT_TRUE(out.back().startsWith("→ CDに焼くときは、出力フォルダの中にある「CD1」"));
    EXPECT_TRUE(QFileInfo::exists(path("CD詰め込み結果/CD1/01 a b.wav")));
}

TEST_F(CliMusic, ErrorsGiveTheCauseAShortDetailTheAdviceAndStatusOne) {
    QFile bad(path("bad.mp3"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not audio");
    bad.close();
    QProcess p;
    start(p, {"music", bad.fileName()});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(err.size(), 4) << err.join('\n').toStdString();  // ffmpeg's own output only with --verbose
    EXPECT_EQ(err[0],
              "エラー: 音声や動画のファイルとして読めません(空のファイル、壊れたファイル、別の種類のファイルなど): " +
                  bad.fileName());
    EXPECT_TRUE(err[1].startsWith("詳細: ")) << err[1].toStdString();
    EXPECT_TRUE(err[2].startsWith("→ 上の内容を確かめてから、もう一度実行するか"));
    EXPECT_EQ(err[3], "  (詳しい内容は --verbose をつけて実行すると表示されます)");
}

TEST_F(CliMusic, InputsAreCheckedBeforeTheRun) {
    const QString a = path("--reorder.wav");  // a file whose name looks like an option
    hakowake::test::make_audio(a, "sine", 2, 8000, 1);
    QDir().mkpath(path("folder"));
    struct Case {
        QStringList args;
        int exit_code;
        QString expected;  // a line of the output, standard error and standard output together
    };
    const std::vector<Case> cases = {
        {{"music", path("folder")}, 1, "エラー: ファイルではなくフォルダです: " + path("folder")},
        {{"music", path("nothing.mp3")}, 1, "エラー: ファイルが見つかりません: " + path("nothing.mp3")},
        {{"music", "--yes", "--", a, path("sub/../--reorder.wav")},
         0,
         "警告: 同じファイルが2回以上指定されたため、1回だけ使います: " + path("--reorder.wav")},
    };
    QDir().mkpath(path("sub"));
    for (const Case& c : cases) {
        QProcess p;
        start(p, c.args);
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString all = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
        EXPECT_EQ(p.exitCode(), c.exit_code) << all.toStdString();
        EXPECT_TRUE(all.split('\n').contains(c.expected)) << all.toStdString();
    }
    // The file was used once, under its own name.
    EXPECT_EQ(QDir(path("CD詰め込み結果/CD1")).entryList(QDir::Files), QStringList{"01 --reorder.wav"});
}

TEST_F(CliMusic, NameThatIsNotUtf8IsToldApart) {
    // Made through the shell, which passes the bytes as they are.
    QProcess p;
    start(p, {"/bin/sh", "-c", "f=\"$1/$(printf 'old\\226\\274.mp3')\"; : > \"$f\"; exec \"$0\" music \"$f\"",
              cli_program(), path(".")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains("UTF-8 ではない")) << err.toStdString();
}

// A run whose extraction waits: a named pipe serves a short WAV once (to the check before the run)
// and then nobody writes to it again, so the extraction's ffmpeg waits on it until it is killed or
// `release()` serves it once more.
class StuckRun {
public:
    // With `through_head`, the run's output goes through `| head -2`, and its exit status into
    // the file "status" in `dir`.
    StuckRun(CliMusic& test, const QString& dir, bool through_head = false) : fifo_(dir + "/stuck.wav") {
        const QString wav = dir + "/short.wav";
        hakowake::test::make_audio(wav, "sine", 1, 8000, 1);
        bytes_ = hakowake::test::read_file(wav);
        EXPECT_EQ(::mkfifo(fifo_.toUtf8().constData(), 0600), 0);
        std::signal(SIGPIPE, SIG_IGN);
        writer_ = std::thread([this] { serve(); });
        if (through_head)
            test.start(process, {"/bin/sh", "-c", "{ \"$0\" music \"$1\"; echo $? > \"$2\"; } | head -2", cli_program(),
                                 fifo_, dir + "/status"});
        else
            test.start(process, {"music", fifo_});
        // Wait for the extraction to begin.
        for (int i = 0; i < 100 && !out.contains("取り出し中"); ++i) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
        }
        EXPECT_TRUE(out.contains("取り出し中"));
    }
    ~StuckRun() {
        process.kill();
        process.waitForFinished(5000);
        // An ffmpeg left waiting on the pipe (when its parent could not take it along) sees its end.
        const int fd = ::open(fifo_.toUtf8().constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        if (writer_.joinable()) writer_.join();
        for (std::thread& t : extra_) t.join();
    }
    // Serves the WAV once more, to whoever waits on the pipe.
    void release() {
        if (released_) return;
        released_ = true;
        extra_.emplace_back([this] { serve(); });
    }
    // The ffmpeg children of the run, from /proc.
    std::vector<pid_t> children() const {
        std::vector<pid_t> found;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            const QByteArray stat = hakowake::test::read_file("/proc/" + entry + "/stat");
            const qsizetype close = stat.lastIndexOf(')');
            if (close < 0) continue;
            const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
            if (fields.size() > 1 && fields[1].toLongLong() == process.processId() && stat.contains("(ffmpeg)"))
                found.push_back(static_cast<pid_t>(entry.toInt()));
        }
        return found;
    }

    QProcess process;
    QByteArray out;

private:
    // Waits up to 10 s for a reader, so that a run that has already ended leaves no thread blocked.
    void serve() {
        int fd = -1;
        for (int i = 0; i < 200 && fd < 0; ++i) {
            fd = ::open(fifo_.toUtf8().constData(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, 0);
        [[maybe_unused]] const auto n = ::write(fd, bytes_.constData(), static_cast<std::size_t>(bytes_.size()));
        ::close(fd);
    }

    QString fifo_;
    QByteArray bytes_;
    std::thread writer_;
    std::vector<std::thread> extra_;
    bool released_ = false;
};

TEST_F(CliMusic, InterruptAndHangupStopTheRunningFfmpegAndCleanUp) {
    for (const int signal : {SIGINT, SIGHUP}) {
        QDir(path("run")).removeRecursively();
        QDir().mkpath(path("run"));
        StuckRun run(*this, path("run"));
        ::kill(static_cast<pid_t>(run.process.processId()), signal);
        ASSERT_TRUE(run.process.waitForFinished(5000)) << signal;
        EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(run.process.exitCode(), 130) << signal;
        EXPECT_TRUE(QString::fromUtf8(run.out + run.process.readAllStandardOutput()).contains("中断しました。"));
        EXPECT_TRUE(hakowake::test::entries_with_prefix(path("systmp"), "tsuzuri_music_").isEmpty()) << signal;
    }
}

TEST_F(CliMusic, ClosedOutputCancelsTheRunInsteadOfKillingIt) {
    // `| head -2` has gone once the extraction runs; the next line cannot be written.
    StuckRun run(*this, path("."), true);
    run.release();
    ASSERT_TRUE(run.process.waitForFinished(30000));
    EXPECT_EQ(hakowake::test::read_file(path("status")).trimmed(), "130");  // not 141, killed by SIGPIPE
    EXPECT_TRUE(hakowake::test::entries_with_prefix(path("systmp"), "tsuzuri_music_").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("CD詰め込み結果/CD1")));
}

TEST_F(CliMusic, KilledRunLeavesNoFfmpegBehind) {
    StuckRun run(*this, path("."));
    std::vector<pid_t> children;
    for (int i = 0; i < 50 && children.empty(); ++i) {
        children = run.children();
        if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(children.size(), 1u);
    run.process.kill();  // SIGKILL: no handler runs
    ASSERT_TRUE(run.process.waitForFinished(5000));
    // The child goes with its parent: gone, or a zombie waiting to be reaped.
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        const QByteArray stat = hakowake::test::read_file(QStringLiteral("/proc/%1/stat").arg(children[0]));
        gone = stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
}

TEST_F(CliMusic, SecondRunOnTheSameFolderIsRefusedAtOnceAndTheFirstFinishes) {
    QDir().mkpath(path("run"));
    const QString other = path("run/other.wav");
    hakowake::test::make_audio(other, "sine", 1, 8000, 1);
    const QString out = path("run/CD詰め込み結果");
    StuckRun first(*this, path("run"));  // writes `out` and waits in its extraction

    QProcess second;
    start(second, {"music", "--yes", other});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 1);
    const QStringList err = QString::fromUtf8(second.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(err.isEmpty());
    EXPECT_EQ(err[0], "エラー: 出力先フォルダ「" + out +
                          "」は別の処理で使用中です。その処理が終わってから、もう一度実行してください。");
    EXPECT_FALSE(QFileInfo::exists(out + "/CD1"));

    first.release();
    ASSERT_TRUE(first.process.waitForFinished(30000));
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_EQ(QDir(out + "/CD1").entryList(QDir::Files), QStringList{"01 stuck.wav"});

    // The lock ends with the run: the next run clears the earlier result and writes its own.
    QProcess third;
    start(third, {"music", "--yes", other});
    ASSERT_TRUE(third.waitForFinished(60000));
    EXPECT_EQ(third.exitCode(), 0) << third.readAllStandardError().toStdString();
    EXPECT_EQ(QDir(out + "/CD1").entryList(QDir::Files), QStringList{"01 other.wav"});
}

}  // namespace

namespace {

// Help is asked for: standard output and status 0, for the program and for each command; a command
// it does not know is an error that says so.
TEST_F(CliMusic, HelpAndUnknownCommands) {
    const struct {
        QStringList args;
        int status;
        const char* out_starts;  // empty: nothing on standard output
        const char* err_starts;
    } cases[] = {
        {{"--help"}, 0, "使い方:\n  hakowake-cli music", ""},
        {{"-h"}, 0, "使い方:\n  hakowake-cli music", ""},
        {{"help"}, 0, "使い方:\n  hakowake-cli music", ""},
        {{"help", "reading"}, 0, "使い方:\n  hakowake-cli reading [--combine]", ""},
        {{"reading", "-h"}, 0, "使い方:\n  hakowake-cli reading [--combine]", ""},
        {{"transcribe", "x.wav", "--help"},
         0,
         "使い方:\n  hakowake-cli transcribe [--model SIZE] [--template TEXT]",
         ""},
        {{"music", "--", "-h"}, 1, "", "ファイルが見つかりません"},
        {{"burn"}, 1, "", "エラー: 不明なコマンドです: burn\n使い方:"},
    };
    for (const auto& c : cases) {
        QProcess p;
        start(p, c.args);
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), c.status) << c.args.join(' ').toStdString();
        if (*c.out_starts == '\0')
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        else
            EXPECT_TRUE(out.startsWith(QString::fromUtf8(c.out_starts))) << out.toStdString();
        EXPECT_TRUE(err.contains(QString::fromUtf8(c.err_starts))) << err.toStdString();
    }
}

}  // namespace
