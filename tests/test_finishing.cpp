// Finished chapter files and next-CD announcements, with the real ffmpeg and the real voice:
// the layout of every file measured sample by sample, the fallbacks, failures and cancellation.
#include <QDir>
#include <QFile>
#include <mutex>
#include <thread>

#include "core/audio/audio_io.h"
#include "core/audio/finishing.h"
#include "core/fs_util.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::entries_with_prefix;
using hakowake::test::make_audio;
using hakowake::test::max_volume_db;
using hakowake::test::packet_hashes;
using hakowake::test::read_pcm16;
using hakowake::test::TempDirTest;

namespace {

// A tone that never crosses zero, so the first sound after the lead silence is exactly measurable.
const QString kChapterTone = QStringLiteral("aevalsrc=0.3+0.2*sin(2*PI*440*t)");
// The same on six channels, each with its own level, so that no channel is silent.
const QString kSixChannelTone = QStringLiteral(
    "aevalsrc=0.3+0.2*sin(2*PI*440*t)|0.25+0.2*sin(2*PI*330*t)|0.2+0.1*sin(2*PI*220*t)|"
    "0.2+0.1*sin(2*PI*110*t)|0.15+0.1*sin(2*PI*550*t)|0.1+0.05*sin(2*PI*660*t):c=5.1");
const QString kFallbackPrefix = QStringLiteral("音声案内の生成に失敗したため、この区間は案内無しで作成しました: ");
const QStringList kMp3{QStringLiteral("-c:a"), QStringLiteral("libmp3lame")};

using Reports = test::ReportRecorder;

class FinishingTest : public TempDirTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(tmp()));
        ASSERT_TRUE(QDir().mkpath(out_dir()));
    }
    QString tmp() const { return path(QStringLiteral("work")); }
    QString out_dir() const { return path(QStringLiteral("出力 it's")); }
    QString out(const QString& name) const { return QDir(out_dir()).filePath(name); }

    void finish(const QString& source, const QString& ext, double start, double end, bool announce,
                const QString& name = QStringLiteral("01"), const QString& text = QStringLiteral("第1章です"),
                const CancelEvent* cancel = nullptr) {
        cut_with_lead_silence(source, is_pcm_wav(source), ext, tmp(), name, start, end, announce, text, out(name + ext),
                              cancel, reports.callback());
    }
    QStringList leftovers() const { return entries_with_prefix(out_dir(), QStringLiteral(".tmp_")); }

    static void write_file(const QString& file, const QByteArray& content) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    static QByteArray read_file(const QString& file) {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // A folder (not empty) where a tool expects to write a file makes that step fail.
    void block(const QString& file) const { ASSERT_TRUE(QDir().mkpath(QDir(file).filePath(QStringLiteral("x")))); }

    Reports reports;
};

std::vector<qint16> slice(const std::vector<qint16>& s, std::size_t from, std::size_t count) {
    return {s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

bool all_zero(const std::vector<qint16>& s) {
    return std::all_of(s.begin(), s.end(), [](qint16 v) { return v == 0; });
}

TEST(AnnouncementText, Table) {
    struct Case {
        const char* tmpl;
        bool has_number;
        int number;
        int continuation;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"第N章", true, 3, 0, "第3章です"},          {"第N章", true, 12, 0, "第12章です"},
        {"第N章", true, 12, 1, "第12章の続きです"},  {"第N章", true, 12, 2, "第12章の続き2です"},
        {"第N章", true, 12, 3, "第12章の続き3です"}, {"次の章", false, 4, 0, "4番目です"},
        {"次の章", false, 4, 1, "4番目の続きです"},  {"第NN章", true, 5, 0, "第5N章です"},
        {"第N回", true, 7, 0, "第7回です"},          {"第N章", true, 0, 0, "第0章です"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chapter_announcement_text(QString::fromUtf8(c.tmpl), c.has_number, c.number, c.continuation),
                  QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(chapter_announcement_text(QStringLiteral("第N章"), true, 9), QStringLiteral("第9章です"));
}

TEST(NextCdText, Table) {
    EXPECT_EQ(next_cd_announcement_text(2, 3), QStringLiteral("次はCD2をご用意ください。全部でCD3枚です。"));
    EXPECT_EQ(next_cd_announcement_text(3, 3), QStringLiteral("次はCD3をご用意ください。全部でCD3枚です。"));
    EXPECT_EQ(next_cd_announcement_text(10, 12), QStringLiteral("次はCD10をご用意ください。全部でCD12枚です。"));
}

TEST_F(FinishingTest, PcmChapterStartsWithTwoSecondsOfSilenceOnEveryChannel) {
    for (const int channels : {1, 6}) {
        SCOPED_TRACE(channels);
        const QString source = path(QStringLiteral("full%1.wav").arg(channels));
        make_audio(source, channels == 6 ? kSixChannelTone : kChapterTone, 5.0, 8000, channels);
        const QString name = QStringLiteral("ch%1").arg(channels);
        write_file(out(name + QStringLiteral(".wav")), "an interrupted earlier attempt");
        finish(source, QStringLiteral(".wav"), 1.0, 3.0, false, name);

        const QString file = out(name + QStringLiteral(".wav"));
        const WavInfo info = read_wav_info(file);
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.sample_rate, 8000);
        EXPECT_EQ(info.sample_width, 2);
        ASSERT_EQ(info.frames, 16000 + 16000);
        const std::vector<qint16> s = read_pcm16(file);
        const std::size_t lead = 16000u * static_cast<std::size_t>(channels);
        EXPECT_TRUE(all_zero(slice(s, 0, lead)));
        // Every channel sounds from the first frame after the lead silence, with the source's samples.
        const std::vector<qint16> src = read_pcm16(source);
        EXPECT_EQ(slice(s, lead, s.size() - lead),
                  slice(src, std::size_t{8000} * channels, std::size_t{16000} * channels));
        for (int ch = 0; ch < channels; ++ch) EXPECT_NE(s[lead + static_cast<std::size_t>(ch)], 0);
    }
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_TRUE(reports.lines.isEmpty());
}

// Two chapter markers at the same moment give an empty range; it is made like any other.
TEST_F(FinishingTest, EmptyPcmRangeGivesTheLeadSilenceAlone) {
    const QString source = path(QStringLiteral("full.wav"));
    make_audio(source, kChapterTone, 3.0, 8000, 2);
    finish(source, QStringLiteral(".wav"), 1.5, 1.5, false);
    const std::vector<qint16> s = read_pcm16(out(QStringLiteral("01.wav")));
    EXPECT_EQ(s.size(), 2u * 8000 * 2);
    EXPECT_TRUE(all_zero(s));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(FinishingTest, AnnouncementIsSpeechFollowedByAOneSecondGap) {
    const std::size_t rate = 16000;
    const QString source = path(QStringLiteral("full.wav"));
    make_audio(source, kChapterTone, 6.0, static_cast<int>(rate), 1);
    finish(source, QStringLiteral(".wav"), 2.0, 5.0, true, QStringLiteral("03"), QStringLiteral("第3章です"));
    EXPECT_TRUE(reports.lines.isEmpty()) << reports.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(leftovers().isEmpty());

    const QString clip = QDir(tmp()).filePath(QStringLiteral("tts_03.wav"));
    const std::vector<qint16> speech = read_pcm16(clip);
    const double speech_seconds = static_cast<double>(speech.size()) / static_cast<double>(rate);
    EXPECT_GT(speech_seconds, 0.8);
    EXPECT_LT(speech_seconds, 4.0);
    EXPECT_GT(max_volume_db(clip), -20.0);
    // The loudness-normalised clip is the synthesiser's text, not silence or noise: it is as long as
    // the raw speech of the same text.
    EXPECT_NEAR(speech_seconds, get_wav_duration(QDir(tmp()).filePath(QStringLiteral("tts_raw_03.wav"))), 0.05);

    const std::vector<qint16> s = read_pcm16(out(QStringLiteral("03.wav")));
    const std::size_t lead = 2 * rate;
    const std::size_t gap = rate;
    ASSERT_EQ(s.size(), lead + speech.size() + gap + 3 * rate);
    EXPECT_TRUE(all_zero(slice(s, 0, lead)));
    EXPECT_EQ(slice(s, lead, speech.size()), speech);
    EXPECT_TRUE(all_zero(slice(s, lead + speech.size(), gap)));
    EXPECT_EQ(slice(s, lead + speech.size() + gap, 3 * rate), slice(read_pcm16(source), 2 * rate, 3 * rate));
}

TEST_F(FinishingTest, SixChannelSourceWithAnnouncementFailsWithTheSilenceMessage) {
    const QString source = path(QStringLiteral("full.wav"));
    make_audio(source, kSixChannelTone, 3.0, 8000, 6);
    try {
        finish(source, QStringLiteral(".wav"), 0.5, 2.0, true);
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_EQ(e.message(), QStringLiteral("無音クリップの形式を決定できません: ") + source);
    }
    EXPECT_FALSE(QFile::exists(out(QStringLiteral("01.wav"))));
    EXPECT_TRUE(leftovers().isEmpty());
}

// A synthesiser that cannot write its output: every file still gets its lead silence and chapter
// audio, and one report line names the failure.
TEST_F(FinishingTest, FailedSynthesisLeavesTheAnnouncementOut) {
    struct Case {
        const char* ext;
        QStringList codec_args;
    };
    for (const Case& c : std::vector<Case>{{".wav", {}}, {".mp3", kMp3}}) {
        SCOPED_TRACE(c.ext);
        reports.lines.clear();
        const QString ext = QString::fromUtf8(c.ext);
        const QString source = path(QStringLiteral("full") + ext);
        make_audio(source, kChapterTone, 5.0, 22050, 1, c.codec_args);
        const QString name = QStringLiteral("fb") + QString(ext).remove(QLatin1Char('.'));
        block(QDir(tmp()).filePath(QStringLiteral("tts_raw_") + name + QStringLiteral(".wav")));
        finish(source, ext, 1.0, 3.0, true, name);

        ASSERT_EQ(reports.lines.size(), 1);
        EXPECT_TRUE(reports.lines[0].startsWith(kFallbackPrefix + QStringLiteral("音声合成に失敗しました: ")))
            << reports.lines[0].toStdString();
        const QString file = out(name + ext);
        EXPECT_NEAR(get_audio_duration(file), 4.0, 0.1);
        EXPECT_LT(max_volume_db(file, 0.0, 1.9), -80.0);
        EXPECT_GT(max_volume_db(file, 2.1, 1.8), -15.0);
        EXPECT_TRUE(entries_with_prefix(tmp(), QStringLiteral("gap_")).isEmpty());
        if (ext == QStringLiteral(".wav")) {
            const std::vector<qint16> s = read_pcm16(file);
            const std::size_t second = 22050;
            ASSERT_EQ(s.size(), 4 * second);
            EXPECT_TRUE(all_zero(slice(s, 0, 2 * second)));
            EXPECT_EQ(slice(s, 2 * second, 2 * second), slice(read_pcm16(source), second, 2 * second));
        }
    }
    EXPECT_TRUE(leftovers().isEmpty());
}

// With stream copy, the chapter's MP3 frames reach the file untouched; only the short clips in
// front of them are encoded.
TEST_F(FinishingTest, Mp3ChapterFramesAreCopiedUnchanged) {
    const QString source = path(QStringLiteral("full.mp3"));
    make_audio(source, kChapterTone, 8.0, 22050, 2, kMp3);
    const QStringList source_packets = packet_hashes(source);
    for (const bool announce : {false, true}) {
        SCOPED_TRACE(announce);
        const QString name = announce ? QStringLiteral("with") : QStringLiteral("without");
        finish(source, QStringLiteral(".mp3"), 2.0, 6.0, announce, name);
        const QString file = out(name + QStringLiteral(".mp3"));
        EXPECT_EQ(probe_audio_format(file), (AudioFormat{QStringLiteral("mp3"), 22050, 2}));

        const QStringList cut =
            packet_hashes(QDir(tmp()).filePath(QStringLiteral("cut_") + name + QStringLiteral(".mp3")));
        const QStringList result = packet_hashes(file);
        ASSERT_GT(cut.size(), 100);
        ASSERT_GT(result.size(), cut.size());
        EXPECT_EQ(result.mid(result.size() - cut.size()), cut);
        const qsizetype at = source_packets.indexOf(cut.front());
        ASSERT_GE(at, 0);
        EXPECT_EQ(source_packets.mid(at, cut.size()), cut);

        EXPECT_LT(max_volume_db(file, 0.0, 1.9), -80.0);
        const double extra =
            announce ? get_audio_duration(QDir(tmp()).filePath(QStringLiteral("tts_with.mp3"))) + 1.0 : 0.0;
        // Each separately encoded MP3 clip brings its encoder delay and padding (some tens of ms),
        // which a stream-copy join keeps.
        EXPECT_NEAR(get_audio_duration(file), 2.0 + extra + 4.0, announce ? 0.25 : 0.12);
        if (announce) {
            EXPECT_GT(max_volume_db(file, 2.0, extra - 1.0), -25.0);
        }
    }
    // The silences depend on the format alone: one lead silence and one gap for both files.
    EXPECT_EQ(entries_with_prefix(tmp(), QStringLiteral("silence_")).size(), 1);
    EXPECT_EQ(entries_with_prefix(tmp(), QStringLiteral("gap_")).size(), 1);
    EXPECT_TRUE(reports.lines.isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(FinishingTest, OggAndFlacSourcesAreEncodedOnceFromTheJoinedPcm) {
    struct Case {
        const char* ext;
        QStringList codec_args;
        const char* codec;
        const char* precision;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {".ogg", {QStringLiteral("-c:a"), QStringLiteral("libvorbis")}, "vorbis", "pcm_s16le", 0.05},
        {".flac",
         {QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-sample_fmt"), QStringLiteral("s32")},
         "flac",
         "pcm_s24le",
         0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const QString ext = QString::fromUtf8(c.ext);
        const QString source = path(QStringLiteral("full") + ext);
        make_audio(source, kChapterTone, 6.0, 16000, 2, c.codec_args);
        const QString name = QStringLiteral("x") + QString(ext).remove(QLatin1Char('.'));
        finish(source, ext, 1.0, 4.0, false, name);
        const QString file = out(name + ext);
        EXPECT_EQ(probe_audio_format(file), (AudioFormat{QString::fromUtf8(c.codec), 16000, 2}));
        EXPECT_EQ(detail::pcm_codec_for(file), QString::fromUtf8(c.precision));
        EXPECT_NEAR(get_audio_duration(file), 5.0, c.tolerance);
        EXPECT_LT(max_volume_db(file, 0.0, 1.9), -60.0);
        EXPECT_GT(max_volume_db(file, 2.2, 2.5), -15.0);
    }
    EXPECT_TRUE(entries_with_prefix(tmp(), QStringLiteral("_concat_pcm_")).isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(FinishingTest, CancelDuringSynthesisRemovesTheTemporaryFileWithoutFallback) {
    const QString source = path(QStringLiteral("full.wav"));
    make_audio(source, kChapterTone, 3.0, 8000, 1);
    write_file(temporary_path_for(out(QStringLiteral("01.wav"))), "left by an interrupted run");
    write_file(out(QStringLiteral("01.wav")), "old");
    QString long_text;
    for (int i = 0; i < 400; ++i) long_text += QStringLiteral("第一章です。");

    CancelEvent cancel;
    std::atomic<bool> stop{false};
    // The text file is written just before the synthesiser starts.
    const QString text_file = QDir(tmp()).filePath(QStringLiteral("tts_raw_01.wav.txt"));
    std::thread watcher([&] {
        while (!stop && !QFile::exists(text_file)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cancel.set();
    });
    EXPECT_THROW(finish(source, QStringLiteral(".wav"), 0.5, 2.5, true, QStringLiteral("01"), long_text, &cancel),
                 ProcessCancelled);
    stop = true;
    watcher.join();
    EXPECT_TRUE(QFile::exists(text_file));
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(read_file(out(QStringLiteral("01.wav"))), QByteArray("old"));
    EXPECT_TRUE(reports.lines.isEmpty());
}

TEST_F(FinishingTest, FailuresRemoveTheTemporaryFileAndPassTheErrorOn) {
    const QString source = path(QStringLiteral("full.wav"));
    make_audio(source, kChapterTone, 3.0, 8000, 1);
    {
        SCOPED_TRACE("cut fails");
        write_file(temporary_path_for(out(QStringLiteral("01.wav"))), "stale");
        EXPECT_THROW(finish(path(QStringLiteral("missing.wav")), QStringLiteral(".wav"), 0.0, 1.0, false),
                     OperationFailure);
        EXPECT_TRUE(leftovers().isEmpty());
    }
    {
        SCOPED_TRACE("rename fails");
        block(out(QStringLiteral("02.wav")));
        EXPECT_THROW(finish(source, QStringLiteral(".wav"), 0.0, 1.0, false, QStringLiteral("02")), OsError);
        EXPECT_TRUE(leftovers().isEmpty());
    }
    {
        SCOPED_TRACE("already cancelled");
        CancelEvent cancel;
        cancel.set();
        EXPECT_THROW(finish(source, QStringLiteral(".wav"), 0.0, 1.0, false, QStringLiteral("03"), {}, &cancel),
                     ProcessCancelled);
        EXPECT_FALSE(QFile::exists(out(QStringLiteral("03.wav"))));
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(FinishingTest, NextCdAnnouncementIsAppendedInPlace) {
    struct Case {
        const char* name;
        QStringList codec_args;
        const char* codec;
    };
    const std::vector<Case> cases = {{"05.wav", {}, "pcm_s16le"}, {"07_続き.mp3", kMp3, "mp3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = out(QString::fromUtf8(c.name));
        make_audio(target, kChapterTone, 3.0, 22050, 2, c.codec_args);
        const double before = get_audio_duration(target);
        add_next_cd_announcement(target, 1, 3, tmp(), nullptr, reports.callback());

        const QString clip = QDir(tmp()).filePath(QStringLiteral("guidance_") + QFileInfo(target).completeBaseName() +
                                                  QStringLiteral(".wav"));
        // The clip speaks exactly the pointer to CD2 of 3.
        const QString expected = path(QStringLiteral("expected.wav"));
        synthesize_speech(QStringLiteral("次はCD2をご用意ください。全部でCD3枚です。"), expected);
        EXPECT_EQ(read_pcm16(clip), read_pcm16(expected));

        const double clip_seconds = get_wav_duration(clip);
        ASSERT_EQ(probe_audio_format(target).value_or(AudioFormat{}).codec, QString::fromUtf8(c.codec));
        EXPECT_NEAR(get_audio_duration(target), before + clip_seconds, 0.1);
        EXPECT_GT(max_volume_db(target, before + 0.1, clip_seconds - 0.2), -30.0);
        EXPECT_GT(max_volume_db(target, 0.5, 2.0), -15.0);  // the chapter is still there
        EXPECT_TRUE(entries_with_prefix(out_dir(), QStringLiteral(".tmp_guidance_")).isEmpty());
    }
    EXPECT_TRUE(reports.lines.isEmpty());
}

TEST_F(FinishingTest, FailedNextCdAnnouncementLeavesTheFileAsItWas) {
    const QString target = out(QStringLiteral("09.mp3"));
    make_audio(target, kChapterTone, 2.0, 22050, 1, kMp3);
    const QByteArray before = read_file(target);
    block(QDir(tmp()).filePath(QStringLiteral("guidance_09.wav")));
    add_next_cd_announcement(target, 2, 3, tmp(), nullptr, reports.callback());
    EXPECT_EQ(read_file(target), before);
    ASSERT_EQ(reports.lines.size(), 1);
    EXPECT_TRUE(reports.lines[0].startsWith(QStringLiteral(
        "CD2の入れ替え案内音声の生成に失敗したため、案内無しのままにしました: 音声合成に失敗しました: ")))
        << reports.lines[0].toStdString();
    EXPECT_TRUE(entries_with_prefix(out_dir(), QStringLiteral(".tmp_guidance_")).isEmpty());
}

TEST_F(FinishingTest, CancelDuringTheAppendKeepsTheOldFile) {
    const QString target = out(QStringLiteral("12.mp3"));
    make_audio(target, kChapterTone, 180.0, 22050, 1, kMp3);
    const QByteArray before = read_file(target);
    CancelEvent cancel;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop && entries_with_prefix(out_dir(), QStringLiteral(".tmp_guidance_")).isEmpty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cancel.set();
    });
    EXPECT_THROW(add_next_cd_announcement(target, 1, 2, tmp(), &cancel, reports.callback()), ProcessCancelled);
    stop = true;
    watcher.join();
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(entries_with_prefix(out_dir(), QStringLiteral(".tmp_guidance_")).isEmpty());
    EXPECT_TRUE(reports.lines.isEmpty());
}

}  // namespace
