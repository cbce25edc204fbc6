// The reading runs end to end with everything real: Open JTalk speech made here, ffmpeg, and the
// Whisper base model. A joined run whose chapter numbering continues across the files, with a
// chapter longer than a (shrunken) CD, the spoken pointer, the gap-filling edition and announcements;
// a reading without markers; a cancel while recognition runs.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <mutex>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/recognition/model_cache.h"
#include "core/runs/recording_runs.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "test_reading_speech";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

class ReadingSpeech : public TempDirTest {
protected:
    static void SetUpTestSuite() { application(); }
    void SetUp() override {
        saved_cache_home_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        const QString models = QString::fromUtf8(HAKOWAKE_SOURCE_DIR "/.models/whisper-base");
        ASSERT_TRUE(QFileInfo::exists(models + "/model.bin")) << "scripts/setup.sh assembles the base model";
        QDir().mkpath(QFileInfo(model_cache_dir("base")).path());
        ASSERT_TRUE(QFile::link(models, model_cache_dir("base")));
        QDir().mkpath(path("systmp"));
    }
    void TearDown() override { qputenv("XDG_CACHE_HOME", saved_cache_home_); }

    // Stretches of speech ("text"), silence ("-seconds") and tone ("~seconds"), joined into one 48 kHz
    // stereo recording with the given extension.
    QString recording(const QString& name, const QStringList& parts) {
        QStringList args;
        QString graph;
        int n = 0;
        for (const QString& part : parts) {
            if (part.startsWith(QLatin1Char('-')) || part.startsWith(QLatin1Char('~'))) {
                const QString src =
                    QString::fromUtf8(part.startsWith(QLatin1Char('-')) ? "anullsrc=r=48000:cl=stereo"
                                                                        : "sine=frequency=330:sample_rate=48000");
                args << "-f"
                     << "lavfi"
                     << "-t" << part.mid(1) << "-i" << src;
            } else {
                const QString voice = path(QString("voice_%1_%2.wav").arg(name).arg(n));
                test::speak_japanese(part, voice);
                args << "-i" << voice;
            }
            graph += QString("[%1:a]aresample=48000,aformat=channel_layouts=stereo[a%1];").arg(n);
            ++n;
        }
        for (int i = 0; i < n; ++i) graph += QString("[a%1]").arg(i);
        graph += QString("concat=n=%1:v=0:a=1[out]").arg(n);
        QString out = path(name);
        test::run_ffmpeg(args + QStringList{"-filter_complex", graph, "-map", "[out]", out});
        return out;
    }

    RunContext context(const CancelEvent* cancel = nullptr) {
        RunContext c;
        c.report = [this, cancel](const RunReport& r) {
            std::lock_guard lock(mutex_);
            lines_ << report_line(r);
            if (cancel && r.text.contains("音声を聞き取り中...")) const_cast<CancelEvent*>(cancel)->set();
        };
        c.cancel_event = cancel;
        c.temp_root = path("systmp");
        return c;
    }
    QStringList leftovers() const { return test::entries_with_prefix(path("systmp"), "tsuzuri_"); }

    std::mutex mutex_;
    QStringList lines_;
    QByteArray saved_cache_home_;
};

TEST_F(ReadingSpeech, JoinedReadingWithALongChapter) {
    const QString a =
        recording("前半 'A'.wav", {"第一章。むかしむかし、ある村に、おじいさんとおばあさんが住んでいました。", "-2",
                                   "第2章。おじいさんは山へ、しばかりに行きました。", "-1"});
    // Chapter 3 starts in the second file and runs long: tone with one silence where it can be cut.
    const QString b = recording("後半.wav", {"第三章。おばあさんは川へ、せんたくに行きました。", "~9", "-1", "~12",
                                             "そして、みんなで楽しく暮らしました。"});
    ReadingOptions options;
    options.model_size = "base";
    options.cd_fill_mode = true;
    options.announce_chapters = true;
    // Room on every CD for the spoken pointer and a continuation's announcement as well (about 12 s).
    options.cd_limit_seconds = 42;
    options.fill_waste_threshold = 5;
    const ProcessResult r = process_videos_combined({a, b}, options, context());

    const QString out = path("前半 'A'_連結");
    ASSERT_EQ(r.chapter_files, (QStringList{out + "/1.wav", out + "/2.wav", out + "/3.wav"}))
        << read_transcript(out + "/文字起こし.json").segments.size();
    EXPECT_FALSE(r.needs_review);
    // Chapter 3 (its announcement, 20-odd seconds of tone and speech) does not fit one CD: it is cut
    // at the silence in the tone and continued on the next CD with its own lead silence.
    EXPECT_TRUE(QFileInfo::exists(out + "/CD1/1.wav"));
    EXPECT_TRUE(QFileInfo::exists(out + "/CD1/2.wav"));
    EXPECT_TRUE(QFileInfo::exists(out + "/CD2/3.wav"));
    ASSERT_TRUE(QFileInfo::exists(out + "/CD3/3_続き.wav"));
    EXPECT_LT(test::max_volume_db(out + "/CD3/3_続き.wav", 0.1, 1.8), -60.0);
    EXPECT_GT(test::max_volume_db(out + "/CD3/3_続き.wav", 2.0, 1.5), -40.0);  // 第3章の続きです
    // The last files of CD1 and CD2 end with the spoken pointer; the chapter file stays as it was.
    EXPECT_GT(get_wav_duration(out + "/CD1/2.wav"), get_wav_duration(out + "/2.wav") + 1.5);
    EXPECT_GT(test::max_volume_db(out + "/CD1/2.wav", get_wav_duration(out + "/CD1/2.wav") - 1.5, 1.0), -40.0);
    EXPECT_GT(get_wav_duration(out + "/CD2/3.wav"), 5.0);
    // Gap-filling edition written, every piece with its own lead silence.
    EXPECT_EQ(r.cd_fill_output_dir, out + "/すきま埋め版");
    EXPECT_TRUE(QFileInfo::exists(out + "/すきま埋め版/CD1/1.wav"));
    EXPECT_EQ(read_wav_info(out + "/3.wav").sample_rate, 48000);
    EXPECT_TRUE(QString::fromUtf8(test::read_file(out + "/目次.txt")).contains("3_続き.wav"));
    // Recognition reports its progress up to the end.
    EXPECT_TRUE(lines_.join("\n").contains("音声を聞き取り中... 100%")) << lines_.join("\n").toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(ReadingSpeech, NoMarkerAndCancelDuringRecognition) {
    const QString talk = recording("講話.wav", {"今日は、よい天気ですね。散歩に行きましょう。"});
    ReadingOptions options;
    options.model_size = "base";
    const ProcessResult r = process_video(talk, options, context());
    EXPECT_TRUE(r.needs_review);
    EXPECT_EQ(r.chapter_files, QStringList{path("講話/1.wav")});

    QDir(path("講話")).removeRecursively();
    CancelEvent cancel;
    EXPECT_THROW(process_video(talk, options, context(&cancel)), ProcessCancelled);
    // Cancelled before anything was written: the output folder is gone again.
    EXPECT_FALSE(QFileInfo::exists(path("講話")));
    EXPECT_TRUE(leftovers().isEmpty());
}

}  // namespace
