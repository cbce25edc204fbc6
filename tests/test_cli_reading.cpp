// hakowake-cli reading as a user stops it: Ctrl-C while the speech is recognised and while the
// chapters are cut, with the real model, ffmpeg and speech made here.
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <csignal>

#include "core/audio/audio_io.h"
#include "core/chapters/transcript.h"
#include "core/housekeeping/previous_output.h"
#include "support/test_support.h"

using hakowake::test::TempDirTest;

namespace {

// Chapter markers every kChapterSeconds in the saved transcript of the cutting case: many short
// chapters, so that cutting takes a while.
constexpr int kChapters = 150;
constexpr double kChapterSeconds = 0.4;

class CliReading : public TempDirTest {
protected:
    void SetUp() override {
        QDir().mkpath(path("systmp"));
        QDir().mkpath(path("cache/hakowake/models"));
        ASSERT_TRUE(QFile::link(QString::fromUtf8(HAKOWAKE_SOURCE_DIR "/.models/whisper-base"),
                                path("cache/hakowake/models/whisper-base")));
    }

    // About eighty seconds of Open JTalk speech as an MP3 file.
    QString speech_mp3() {
        const QString voice = path("voice.wav");
        hakowake::test::speak_japanese("第一章。吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。",
                                       voice);
        QStringList args;
        for (int i = 0; i < 12; ++i) args << "-i" << voice;
        args << "-filter_complex"
             << "concat=n=12:v=0:a=1"
             << "-c:a"
             << "libmp3lame" << path("朗読 'テスト'.mp3");
        hakowake::test::run_ffmpeg(args);
        return path("朗読 'テスト'.mp3");
    }

    // A saved transcript of the recording with a marker "第N章" every kChapterSeconds.
    QString many_chapters(double duration) {
        hakowake::Transcript t;
        t.duration = duration;
        for (int n = 1; n <= kChapters; ++n) {
            const double at = (n - 1) * kChapterSeconds;
            const QString text = QString("第%1章").arg(n);
            t.segments.push_back({at, at + 0.3, text, {{at, at + 0.3, text}}});
        }
        QString file = path("saved.json");
        hakowake::write_transcript(t, file);
        return file;
    }

    void start(QProcess& p, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", path("systmp"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_DATA_HOME", path("data"));  // the trash
        p.setProcessEnvironment(env);
        p.start(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli", QStringList{"reading", "--model", "base", "--yes"} + args);
        ASSERT_TRUE(p.waitForStarted());
    }
};

// Files below `root`, as paths relative to it.
QStringList files_below(const QString& root) {
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) found << QDir(root).relativeFilePath(it.next());
    found.sort();
    return found;
}

TEST_F(CliReading, CtrlCStopsTheRunAndKeepsOnlyFinishedFiles) {
    const QString input = speech_mp3();
    const QString out = path("朗読 'テスト'");
    const QString saved = many_chapters(hakowake::get_audio_duration(input));
    const QRegularExpression chapter_file("^\\d{3}\\.wav$");

    struct Moment {
        const char* name;
        QStringList args;
        const char* stage_line;   // the run's line that opens the stage
        bool wait_for_chapter;    // interrupt once the first chapter file is finished
        bool transcript_written;  // the saved transcript is copied beside the results first
    };
    const std::vector<Moment> moments = {
        {"recognition", {}, "音声を聞き取り中(", false, false},
        {"cutting", {"--transcript", saved}, "章ごとに音声を切り分け中", true, true},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        QDir(out).removeRecursively();
        QProcess p;
        start(p, m.args + QStringList{input});
        QByteArray shown;
        const auto chapters = [&] { return files_below(out).filter(chapter_file); };
        while (!shown.contains(m.stage_line) && p.state() == QProcess::Running) {
            p.waitForReadyRead(1000);
            shown += p.readAllStandardOutput();
        }
        ASSERT_TRUE(shown.contains(m.stage_line)) << shown.toStdString();
        if (m.wait_for_chapter) {
            while (chapters().isEmpty() && p.state() == QProcess::Running) QThread::msleep(5);
        } else {
            QThread::msleep(1000);  // the model is being loaded or at work
        }
        ASSERT_EQ(p.state(), QProcess::Running) << shown.toStdString();
        ::kill(static_cast<pid_t>(p.processId()), SIGINT);
        ASSERT_TRUE(p.waitForFinished(30000));
        shown += p.readAllStandardOutput();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 130);
        EXPECT_TRUE(shown.contains("中断しました。")) << shown.toStdString();
        EXPECT_TRUE(hakowake::test::entries_with_prefix(path("systmp"), "tsuzuri_").isEmpty());

        // Only the marker, the transcript and whole chapter files: nothing half-written, whatever
        // its temporary name.
        // Stopped during recognition, nothing was written and the folder is gone; stopped while cutting,
        // the folder says that it is unfinished.
        const QStringList finished = chapters();
        QStringList expected;
        if (m.transcript_written)
            expected << ".Hakowakeの出力フォルダ"
                     << "文字起こし.json"
                     << "未完成.txt";
        expected += finished;
        expected.sort();
        EXPECT_EQ(files_below(out), expected);
        EXPECT_EQ(QFileInfo::exists(out), m.transcript_written);
        if (m.wait_for_chapter) {
            EXPECT_FALSE(finished.isEmpty());
            EXPECT_LT(finished.size(), kChapters) << "the run ended before the interrupt";
        } else {
            EXPECT_TRUE(finished.isEmpty());
        }
        for (const QString& f : finished) {
            // Every chapter file but the last holds its lead silence and one marker's stretch.
            if (f == QString("%1.wav").arg(kChapters)) continue;
            EXPECT_NEAR(hakowake::get_wav_duration(out + "/" + f), 2.0 + kChapterSeconds, 0.01) << f.toStdString();
        }
    }
}

// Every setting is checked before the earlier result is touched: a refused run (even with --yes)
// leaves it in place, and does no work.
TEST_F(CliReading, RefusedSettingsLeaveTheEarlierResultInPlace) {
    const QString input = path("tone.wav");
    hakowake::test::make_audio(input, "sine", 3, 44100, 2);
    hakowake::test::make_audio(path("tone.flac"), "sine", 3, 44100, 2);
    const QString earlier = path("tone");
    { const auto lock = hakowake::create_output_dir(earlier); }
    hakowake::test::write_file(earlier + "/目次.txt", "前回の結果");
    hakowake::Transcript other;
    other.duration = 500.0;
    hakowake::write_transcript(other, path("other.json"));
    other.duration = 1e300;  // a hand-edited length no recording has
    hakowake::write_transcript(other, path("huge.json"));

    const struct {
        QStringList args;
        QString message;
    } cases[] = {
        {{"--template", "N"}, ""},
        {{"--template", ""}, "--template に空の値は指定できません。"},
        {{"--transcript", path("other.json")}, "文字起こしファイル「other.json」の長さ(500.0秒)"},
        {{"--transcript", path("huge.json")}, "文字起こしファイル「huge.json」の長さ(1e+300秒)が、録音の長さ(3.0秒)と"},
        {{"--model", "nonsense"}, "不明なモデルサイズです: nonsense"},
        {{"--model="}, "--model に空の値は指定できません。"},
        {{"--model", "medium"}, "モデル medium はキャッシュ"},
        {{path("tone.flac")}, "「tone.flac」と「tone.wav」は同じ出力フォルダ「" + earlier + "」を使うため"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        start(p, c.args + QStringList{input});
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_TRUE(err.startsWith("エラー: " + c.message)) << err.toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
        EXPECT_EQ(hakowake::test::read_file(earlier + "/目次.txt"), "前回の結果");
    }
}

// A video without sound: the Japanese cause, one short line of ffmpeg's detail and the advice; the
// whole of ffmpeg's output only with --verbose (after the command or before it).
TEST_F(CliReading, AFailureShowsItsCauseShortlyAndItsWholeDetailWithVerbose) {
    const QString video = path("無音 'の' 動画.mp4");
    hakowake::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-an", video});
    for (const QStringList& extra : {QStringList{}, QStringList{"--verbose"}}) {
        SCOPED_TRACE(extra.join(' ').toStdString());
        QProcess p;
        start(p, extra + QStringList{video});
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 1);
        const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        ASSERT_GE(err.size(), 4) << err.join('\n').toStdString();
        const QString prefix = "[無音 'の' 動画.mp4] ";
        EXPECT_EQ(err[0], prefix + "エラー: 音声が入っていないため、処理できません: " + video);
        EXPECT_EQ(err[1], prefix + "詳細: Output file #0 does not contain any stream");
        EXPECT_TRUE(err[2].startsWith(prefix + "→ ")) << err[2].toStdString();
        if (extra.isEmpty()) {
            EXPECT_EQ(err.size(), 4);
            EXPECT_EQ(err[3], "  (詳しい内容は --verbose をつけて実行すると表示されます)");
        } else {
            EXPECT_GT(err.size(), 8);
            EXPECT_TRUE(err[3].startsWith(prefix + "  ffmpeg failed (args=")) << err[3].toStdString();
        }
    }
    QProcess before;
    before.start(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli", {"--verbose", "transcribe", video, "-o", path("t.json")});
    ASSERT_TRUE(before.waitForFinished(60000));
    EXPECT_EQ(before.exitCode(), 1);
    EXPECT_TRUE(before.readAllStandardError().contains("  ffmpeg failed (args="));
}

}  // namespace
