// The child-process runner and the basic ffmpeg commands, against the real ffmpeg.
#include <QElapsedTimer>
#include <QFile>
#include <thread>

#include "core/audio_io.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

class AudioIoTest : public TempDirTest {};

TEST_F(AudioIoTest, CancelKillsLongChildWithinPollInterval) {
    CancelEvent cancel;
    QElapsedTimer timer;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.set();
    });
    timer.start();
    EXPECT_THROW(_run_process({QStringLiteral("sleep"), QStringLiteral("30")}, &cancel), ProcessCancelled);
    canceller.join();
    EXPECT_LT(timer.elapsed(), 1500);
}

TEST_F(AudioIoTest, AlreadySetEventStillRaisesCancelled) {
    CancelEvent cancel;
    cancel.set();
    EXPECT_THROW(_run_process({QStringLiteral("true")}, &cancel), ProcessCancelled);
}

TEST_F(AudioIoTest, ChildThatFinishedWhileEventWasSetGivesNoResult) {
    CancelEvent cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel.set();
    });
    // The child ends on its own at once; the event set afterwards still wins when it is seen.
    EXPECT_THROW(_run_process({QStringLiteral("sleep"), QStringLiteral("0.5")}, &cancel), ProcessCancelled);
    canceller.join();
}

TEST_F(AudioIoTest, ErrorOutputIsDrainedAndDecoded) {
    // 2 MB of error output would block a child whose pipe is not read while it runs.
    const ProcessOutput out = _run_process(
        {QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("head -c 2000000 /dev/zero | tr '\\0' x >&2; printf '\\r\\n\\377\\r' >&2; exit 3")});
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.error_text.size(), 2000000 + 3);
    EXPECT_TRUE(out.error_text.endsWith(QStringLiteral("\n\uFFFD\n")));
}

TEST_F(AudioIoTest, MissingProgramIsAnOsErrorNotAnOperationFailure) {
    EXPECT_THROW(_run_process({QStringLiteral("/nonexistent/program")}), OsError);
}

TEST_F(AudioIoTest, FormatNumberTable) {
    const std::vector<std::pair<double, const char*>> cases = {
        {4680.0, "4680.0"}, {12.34, "12.34"}, {-30.0, "-30.0"}, {0.3, "0.3"}, {0.0, "0.0"}, {1e-7, "0.0000001"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), QString::fromUtf8(text));
}

TEST_F(AudioIoTest, FfmpegFailureNamesArgumentsAndTail) {
    try {
        _run_ffmpeg({QStringLiteral("-i"), path(QStringLiteral("it's missing.wav")), path(QStringLiteral("out.wav"))});
        FAIL();
    } catch (const OperationFailure& e) {
        const QString m = e.message();
        EXPECT_TRUE(m.section(QLatin1Char('\n'), 1, 1).startsWith(QStringLiteral("ffmpeg failed (args=['-i', '")))
            << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral("it\\'s missing.wav")));
        EXPECT_FALSE(m.contains(QStringLiteral("'-y'")));
        EXPECT_LE(m.section(QLatin1Char('\n'), 2).size(), 2000);
    }
}

TEST_F(AudioIoTest, MissingFfmpegSaysWhereItLooked) {
    set_resource_dir_override(path(QStringLiteral("nowhere")));
    try {
        ffmpeg_path();
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral(" が見つかりません: ")));
        EXPECT_TRUE(e.message().contains(path(QStringLiteral("nowhere"))));
        EXPECT_EQ(e.message().count(QLatin1Char('\n')), 1);
    }
    set_resource_dir_override(QString());
    EXPECT_NO_THROW(ffmpeg_path());
}

TEST_F(AudioIoTest, SilencesArePairedAndShiftedByTheWindow) {
    const QString text = QStringLiteral(
        "[silencedetect] silence_start: 1.5\n[silencedetect] silence_end: 2.25 | silence_duration: 0.75\n"
        "[silencedetect] silence_start: 9.0\n");
    const auto pairs = _parse_silences(text, 100.0);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], (Silence{101.5, 102.25}));
}

TEST_F(AudioIoTest, FindSilencesReadsOnlyItsWindow) {
    const QString wav = path(QStringLiteral("gaps.wav"));
    test::make_tone_with_gaps(wav, {{10, false}, {1, true}, {10, false}, {2, true}, {5, false}});
    const auto all = find_silences(wav, 0.0, 28.0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NEAR(all[0].start, 10.0, 0.05);
    EXPECT_NEAR(all[1].end, 23.0, 0.05);
    const auto late = find_silences(wav, 15.0, 13.0);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NEAR(late[0].start, 21.0, 0.05);
    EXPECT_TRUE(find_silences(path(QStringLiteral("missing.wav")), 0.0, 10.0).empty());
}

TEST_F(AudioIoTest, WavTestsAndDurations) {
    const QString pcm = path(QStringLiteral("pcm.wav"));
    const QString flt = path(QStringLiteral("float.wav"));
    const QString mp3 = path(QStringLiteral("tone.mp3"));
    const QString ext = path(QStringLiteral("extensible.wav"));
    test::make_audio(pcm, QStringLiteral("sine"), 3.5, 8000, 2);
    test::make_audio(flt, QStringLiteral("sine"), 2.0, 8000, 1, {QStringLiteral("-c:a"), QStringLiteral("pcm_f32le")});
    test::make_audio(mp3, QStringLiteral("sine"), 4.0, 44100, 1);
    // Six channels make ffmpeg write the extensible header with the PCM sub-format.
    test::make_audio(ext, QStringLiteral("sine"), 1.0, 8000, 6);
    QFile text(path(QStringLiteral("text.wav")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("RIFF\x10\x00\x00\x00WAVEfmt ");
    text.close();

    EXPECT_TRUE(is_pcm_wav(pcm));
    EXPECT_TRUE(is_pcm_wav(ext));
    EXPECT_FALSE(is_pcm_wav(flt));
    EXPECT_FALSE(is_pcm_wav(mp3));
    EXPECT_FALSE(is_pcm_wav(text.fileName()));
    EXPECT_FALSE(is_pcm_wav(path(QStringLiteral("missing.wav"))));

    EXPECT_DOUBLE_EQ(get_wav_duration(pcm), 3.5);
    EXPECT_THROW(get_wav_duration(flt), WavFormatError);
    EXPECT_NEAR(get_audio_duration(flt), 2.0, 0.01);
    EXPECT_NEAR(get_audio_duration(mp3), 4.0, 0.1);
    EXPECT_THROW(get_audio_duration(text.fileName()), OperationFailure);
}

TEST_F(AudioIoTest, DurationLineParsing) {
    EXPECT_DOUBLE_EQ(*_parse_duration(QStringLiteral("  Duration: 01:02:03.50, start: 0.000000")), 3723.5);
    EXPECT_FALSE(_parse_duration(QStringLiteral("  Duration: N/A, bitrate: N/A")).has_value());
}

TEST_F(AudioIoTest, CutsSeekAndCopyOrReencodeByExtension) {
    const QString src = path(QStringLiteral("src.wav"));
    test::make_audio(src, QStringLiteral("sine"), 20.0, 8000, 1);
    const QString cut = path(QStringLiteral("cut.wav"));
    cut_segment(src, cut, 5.0, 12.5);
    EXPECT_DOUBLE_EQ(get_wav_duration(cut), 7.5);

    const QString mp3 = path(QStringLiteral("src.mp3"));
    test::make_audio(mp3, QStringLiteral("sine"), 20.0, 44100, 1);
    const QString mp3_cut = path(QStringLiteral("cut.mp3"));
    cut_segment_copy(mp3, mp3_cut, 5.0, 12.0);
    EXPECT_NEAR(get_audio_duration(mp3_cut), 7.0, 0.1);

    const QString flac_cut = path(QStringLiteral("cut.FLAC"));
    EXPECT_EQ(_concat_reencode_args(flac_cut), (QStringList{QStringLiteral("-c:a"), QStringLiteral("flac")}));
    EXPECT_EQ(_concat_reencode_args(path(QStringLiteral("a.Ogg"))).value(1), QStringLiteral("libvorbis"));
    EXPECT_TRUE(_concat_reencode_args(path(QStringLiteral("a.m4a"))).isEmpty());
    cut_segment_copy(mp3, flac_cut, 0.0, 3.0);
    EXPECT_NEAR(get_audio_duration(flac_cut), 3.0, 0.1);
}

TEST_F(AudioIoTest, ExtractionsKeepFormatOrMakeRecognitionWav) {
    const QString src = path(QStringLiteral("stereo 'quoted' 日本語.mp3"));
    test::make_audio(src, QStringLiteral("sine"), 3.0, 44100, 2);
    const QString full = path(QStringLiteral("full.wav"));
    const QString whisper = path(QStringLiteral("whisper.wav"));
    extract_full_quality_audio(src, full);
    extract_whisper_audio(src, whisper);
    const WavInfo f = read_wav_info(full);
    const WavInfo w = read_wav_info(whisper);
    EXPECT_EQ(f.sample_rate, 44100);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(w.sample_rate, 16000);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sample_width, 2);
}

}  // namespace
