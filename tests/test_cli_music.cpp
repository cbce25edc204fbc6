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

class CliMusic : public TempDirTest {
protected:
    void SetUp() override { QDir().mkpath(path("systmp")); }

    void start(QProcess& p, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", path("systmp"));
        p.setProcessEnvironment(env);
        p.start(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli", args);
        ASSERT_TRUE(p.waitForStarted());
    }
};

TEST_F(CliMusic, PrintsReportsResultAndAdvice) {
    const QString a = path("a b.wav");
    hakowake::test::make_audio(a, "sine", 3, 8000, 1);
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

TEST_F(CliMusic, ErrorsGiveTwoLinesAndStatusOne) {
    QFile bad(path("bad.mp3"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not audio");
    bad.close();
    QProcess p;
    start(p, {"music", bad.fileName()});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(err.size(), 2);  // the ffmpeg message itself spans lines
    EXPECT_EQ(err[0], "エラー: 音声や動画のファイルとして読めません(空のファイル、壊れたファイル、別の種類のファイルなど): " +
                          bad.fileName());
    EXPECT_TRUE(err[1].startsWith("ffmpeg failed (args="));
    EXPECT_TRUE(err.back().startsWith("→ もう一度実行するか"));

    QProcess missing;
    start(missing, {"music", path("nothing.mp3")});
    ASSERT_TRUE(missing.waitForFinished(60000));
    EXPECT_EQ(missing.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(missing.readAllStandardError()).contains("ファイルが見つかりません"));
}

TEST_F(CliMusic, InterruptStopsTheRunningFfmpegAndCleansUp) {
    // A named pipe that serves a short WAV once (to the check before the run) and then nobody
    // writes to it again: the extraction's ffmpeg waits on it until it is killed.
    const QString wav = path("short.wav");
    hakowake::test::make_audio(wav, "sine", 1, 8000, 1);
    QFile source(wav);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    const QString fifo = path("stuck.wav");
    ASSERT_EQ(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        const int fd = ::open(fifo.toUtf8().constData(), O_WRONLY);
        if (fd < 0) return;
        [[maybe_unused]] const auto n = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        ::close(fd);
    });
    QProcess p;
    start(p, {"music", fifo});
    // Wait for the extraction to begin, then press Ctrl-C.
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("取り出し中"); ++i) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("取り出し中"));
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(5000));
    writer.join();
    EXPECT_EQ(p.exitCode(), 130);
    EXPECT_TRUE(QString::fromUtf8(out + p.readAllStandardOutput()).contains("中断しました。"));
    EXPECT_TRUE(hakowake::test::entries_with_prefix(path("systmp"), "tsuzuri_music_").isEmpty());
}

}  // namespace
