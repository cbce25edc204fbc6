// hakowake-cli transcribe as a user runs it: a media file into a transcript that `chapters` reads,
// the progress lines, a missing model without network, Ctrl-C, and nothing left behind.
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <csignal>

#include "core/chapters/transcript.h"
#include "support/test_support.h"

using hakowake::test::TempDirTest;

namespace {

class CliTranscribe : public TempDirTest {
protected:
    void SetUp() override {
        QDir().mkpath(path("systmp"));
        QDir().mkpath(path("cache/hakowake/models"));
    }

    // The base model that setup assembles, in this test's cache as setup places it.
    void place_base_model() {
        ASSERT_TRUE(QFile::link(QString::fromUtf8(HAKOWAKE_SOURCE_DIR "/.models/whisper-base"),
                                path("cache/hakowake/models/whisper-base")));
    }

    // Open JTalk speech, `copies` times in a row, as an MP3 file.
    QString speech_mp3(const QString& text, int copies) {
        const QString voice = path("voice.wav");
        hakowake::test::speak_japanese(text, voice);
        QStringList args;
        for (int i = 0; i < copies; ++i) args << "-i" << voice;
        args << "-filter_complex" << QString("concat=n=%1:v=0:a=1").arg(copies) << "-c:a"
             << "libmp3lame" << path("speech.mp3");
        hakowake::test::run_ffmpeg(args);
        return path("speech.mp3");
    }

    void start(QProcess& p, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", path("systmp"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        p.setProcessEnvironment(env);
        p.start(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli", QStringList{"transcribe"} + args);
        ASSERT_TRUE(p.waitForStarted());
    }

    QStringList left_in_temp() const {
        return QDir(path("systmp")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(CliTranscribe, MediaFileBecomesATranscriptThatChaptersReads) {
    place_base_model();
    const QString mp3 = speech_mp3("第一章。吾輩は猫である。名前はまだ無い。", 1);
    QProcess p;
    ASSERT_TRUE(QDir().mkpath(path("out")));
    start(p, {"--model", "base", mp3, "-o", path("out/文字起こし.json")});
    ASSERT_TRUE(p.waitForFinished(300000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    ASSERT_EQ(p.exitCode(), 0) << err.toStdString();
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(out.size(), 4);
    EXPECT_EQ(out.front(), "音声を取り出し中...");
    EXPECT_EQ(out[1], "音声を聞き取り中(内容によっては数分〜数十分かかります)...");
    EXPECT_EQ(out.back(), "文字起こしを書き出しました: " + path("out/文字起こし.json"));
    static const QRegularExpression line(
        "^音声を聞き取り中\\.\\.\\. (\\d+)%(\\(残り目安 (\\d+時間)?(\\d+分)?\\d+秒\\))?$");
    int last = -1;
    for (qsizetype i = 2; i + 1 < out.size(); ++i) {
        const auto m = line.match(out[i]);
        ASSERT_TRUE(m.hasMatch()) << out[i].toStdString();
        EXPECT_GT(m.captured(1).toInt(), last);  // one line per percentage point, rising
        last = m.captured(1).toInt();
    }
    EXPECT_GE(last, 0);

    const hakowake::Transcript t = hakowake::read_transcript(path("out/文字起こし.json"));
    ASSERT_FALSE(t.segments.empty());
    EXPECT_GT(t.duration, 1.0);
    QString text;
    for (const auto& s : t.segments) {
        text += s.text;
        ASSERT_FALSE(s.words.empty());  // chapters seeks markers by the time of their word
        for (const auto& w : s.words) EXPECT_LE(w.start, w.end);
    }
    EXPECT_TRUE(text.contains("猫")) << text.toStdString();
    EXPECT_TRUE(left_in_temp().isEmpty()) << left_in_temp().join(' ').toStdString();

    QProcess chapters;
    chapters.start(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli", {"chapters", path("out/文字起こし.json")});
    ASSERT_TRUE(chapters.waitForFinished(60000));
    EXPECT_EQ(chapters.exitCode(), 0) << chapters.readAllStandardError().toStdString();
}

TEST_F(CliTranscribe, MissingModelWithoutNetworkGivesTheTwoMessages) {
    const QString wav = path("tone.wav");
    hakowake::test::make_audio(wav, "sine", 1, 16000, 1);
    // Small can be fetched: the download is announced and fails without network.
    QProcess p;
    start(p, {"--model", "small", wav, "-o", path("t.json")});
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(out.contains("初回のみ、音声認識AIモデル(数百MBあります)をダウンロードします。")) << out.toStdString();
    ASSERT_EQ(err.size(), 3) << err.join('\n').toStdString();  // the one line of detail is shown whole
    EXPECT_EQ(err[0],
              "エラー: 音声認識AIモデルのダウンロードに失敗しました。初回起動時のみインターネット接続が必要です。"
              "接続を確認してから、もう一度実行してください。");
    EXPECT_TRUE(err[1].startsWith("詳細: ")) << err[1].toStdString();
    EXPECT_TRUE(err[2].startsWith("→ 上の内容を確かめてから、もう一度実行するか"));
    EXPECT_FALSE(QFileInfo::exists(path("t.json")));
    EXPECT_TRUE(left_in_temp().isEmpty());
    // Nothing half-fetched stays in the cache.
    EXPECT_TRUE(hakowake::test::entries_with_prefix(path("cache/hakowake/models/whisper-small"), ".tmp_").isEmpty());

    // Base has no published checksum: not in the cache, it is refused at once, before any work.
    QProcess base;
    start(base, {"--model", "base", wav, "-o", path("t.json")});
    ASSERT_TRUE(base.waitForFinished(60000));
    EXPECT_EQ(base.exitCode(), 1);
    EXPECT_TRUE(base.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(QString::fromUtf8(base.readAllStandardError()).startsWith("エラー: モデル base はキャッシュ("));
}

TEST_F(CliTranscribe, CtrlCDuringRecognitionStopsWithinASecond) {
    place_base_model();
    const QString mp3 = speech_mp3("第一章。吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。", 12);
    QProcess p;
    start(p, {"--model", "base", mp3, "-o", path("t.json")});
    // Recognition of about 80 s of speech comes as one batch of chunks; interrupt in the middle of it,
    // once the model (loaded in well under a second) is at work.
    QByteArray out;
    while (!out.contains("音声を聞き取り中(") && p.state() == QProcess::Running) {
        p.waitForReadyRead(1000);
        out += p.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("音声を聞き取り中(")) << out.toStdString();
    QThread::msleep(3000);
    ASSERT_EQ(p.state(), QProcess::Running);
    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    // The engine stops at its next piece of work, at most a layer of the encoder or a step of the
    // decoder (a batch would take many seconds more); the bound leaves room for a busy machine's
    // process teardown. Under the sanitizers every piece of the engine runs many times slower.
#if defined(__SANITIZE_ADDRESS__)
    constexpr qint64 bound_ms = 10000;
#else
    constexpr qint64 bound_ms = 2500;
#endif
    EXPECT_LT(timer.elapsed(), bound_ms);
    EXPECT_EQ(p.exitCode(), 130);
    EXPECT_TRUE(p.readAllStandardOutput().contains("中断しました。"));
    EXPECT_FALSE(QFileInfo::exists(path("t.json")));
    EXPECT_TRUE(left_in_temp().isEmpty()) << left_in_temp().join(' ').toStdString();
}

TEST_F(CliTranscribe, UsageMistakesAreErrors) {
    const QString wav = path("tone.wav");
    hakowake::test::make_audio(wav, "sine", 1, 16000, 1);
    const std::vector<QStringList> cases = {{wav},
                                            {"-o", path("t.json")},
                                            {"--bogus", wav, "-o", path("t.json")},
                                            {path("missing.mp3"), "-o", path("t.json")},
                                            {wav, "-o"}};
    for (const QStringList& args : cases) {
        QProcess p;
        start(p, args);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 1) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().startsWith("エラー: ")) << args.join(' ').toStdString();
    }
}

// The transcript replaces a regular file and nothing else, and goes only into a folder that exists.
TEST_F(CliTranscribe, OutputThatIsNoRegularFileOrHasNoFolderIsRefused) {
    const QString wav = path("tone.wav");
    hakowake::test::make_audio(wav, "sine", 1, 16000, 1);
    ASSERT_TRUE(QDir().mkpath(path("a folder")));
    ASSERT_EQ(QProcess::execute("mkfifo", {path("pipe")}), 0);
    hakowake::test::write_file(path("target.json"), "kept");
    ASSERT_TRUE(QFile::link(path("target.json"), path("link.json")));
    const struct {
        QString output;
        QString message;
    } cases[] = {
        {path("a folder"), "書き出し先が通常のファイルではありません: " + path("a folder")},
        {path("pipe"), "書き出し先が通常のファイルではありません: " + path("pipe")},
        {path("link.json"), "書き出し先がリンクです"},
        {path("無い/t.json"), "書き出し先のフォルダがありません: " + path("無い")},
    };
    place_base_model();  // the build's default size, so that the model is no reason to refuse
    for (const auto& c : cases) {
        QProcess p;
        start(p, {wav, "-o", c.output});
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 1) << c.output.toStdString();
        EXPECT_TRUE(err.startsWith("エラー: " + c.message)) << err.toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());  // refused before any work
    }
    EXPECT_TRUE(QFileInfo(path("pipe")).exists() && !QFileInfo(path("pipe")).isFile());
    EXPECT_TRUE(QFileInfo(path("link.json")).isSymLink());
    EXPECT_EQ(hakowake::test::read_file(path("target.json")), "kept");
    EXPECT_FALSE(QFileInfo::exists(path("無い")));
}

}  // namespace
