// The child-process runner and the basic ffmpeg commands, against the real ffmpeg.
#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>
#include <thread>

#include "core/audio/audio_io.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// The first tests start small system programs through detail::run_process to pin down what the
// runner does on cancelling, heavy error output, exit codes and a missing program. The next ones
// feed fixed text to the parsers or run the ffmpeg commands on generated tones and compare times
// and formats. The last group writes WAV headers byte by byte with le32_bytes, le64_bytes and
// fmt_chunk, because it needs sizes that are wrong, unknown or wrapped. Tests that cancel from a
// second thread must join it before they end, since it refers to their local event.
class AudioIoTest : public TempDirTest {};

TEST_F(AudioIoTest, CancelKillsLongChildWithinPollInterval) {
    CancelEvent cancel;
    QElapsedTimer timer;
    std::thread canceller([&] {
        // The pause gives the child time to start, so that the cancel hits a running process and
        // not the check before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.set();
    });
    timer.start();
    // A non-fatal check, so that the thread below is joined whatever happens here.
    EXPECT_THROW(detail::run_process({QStringLiteral("sleep"), QStringLiteral("30")}, &cancel), ProcessCancelled);
    canceller.join();
    // The event comes at about 300 ms, which leaves roughly 1.2 seconds for noticing it and ending
    // the child. Waiting for the child itself would take 30.
    EXPECT_LT(timer.elapsed(), 1500);
}

TEST_F(AudioIoTest, AlreadySetEventStillRaisesCancelled) {
    CancelEvent cancel;
    cancel.set();
    // The child would succeed almost at once, yet an event that was set beforehand decides the
    // outcome.
    EXPECT_THROW(detail::run_process({QStringLiteral("true")}, &cancel), ProcessCancelled);
}

TEST_F(AudioIoTest, ChildThatFinishedWhileEventWasSetGivesNoResult) {
    CancelEvent cancel;
    std::thread canceller([&] {
        // The event is set at 150 ms, well before the half-second child ends. No result may be
        // returned, even though the child needs no killing to finish soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel.set();
    });
    // The child ends on its own at once; the event set afterwards still wins when it is seen.
    EXPECT_THROW(detail::run_process({QStringLiteral("sleep"), QStringLiteral("0.5")}, &cancel), ProcessCancelled);
    canceller.join();
}

TEST_F(AudioIoTest, ErrorOutputIsDrainedAndDecoded) {
    // 2 MB of error output would block a child whose pipe is not read while it runs.
    const ProcessOutput out = detail::run_process(
        {QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("head -c 2000000 /dev/zero | tr '\\0' x >&2; printf '\\r\\n\\377\\r' >&2; exit 3")});
    // A non-zero exit code is handed back in the result and does not throw; turning it into a
    // failure is left to the caller.
    EXPECT_EQ(out.exit_code, 3);
    // The four bytes from printf become three characters: \r\n turns into one line feed, the
    // invalid byte 377 into U+FFFD, and the lone \r into another line feed.
    EXPECT_EQ(out.error_text.size(), 2000000 + 3);
    EXPECT_TRUE(out.error_text.endsWith(QStringLiteral("\n\uFFFD\n")));
}

TEST_F(AudioIoTest, MissingProgramIsAnOsErrorNotAnOperationFailure) {
    // A program that cannot be started is kept apart from one that ran and failed, so callers can
    // tell the two by type.
    EXPECT_THROW(detail::run_process({QStringLiteral("/nonexistent/program")}), OsError);
}

TEST_F(AudioIoTest, FormatNumberTable) {
    // Whole numbers keep one decimal place, and small ones are written out in full: 1e-7 must not
    // appear with an exponent.
    const std::vector<std::pair<double, const char*>> cases = {
        {4680.0, "4680.0"}, {12.34, "12.34"}, {-30.0, "-30.0"}, {0.3, "0.3"}, {0.0, "0.0"}, {1e-7, "0.0000001"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), QString::fromUtf8(text));
}

TEST_F(AudioIoTest, FfmpegFailureNamesArgumentsAndTail) {
    try {
        detail::run_ffmpeg(
            {QStringLiteral("-i"), path(QStringLiteral("it's missing.wav")), path(QStringLiteral("out.wav"))});
        FAIL();
    } catch (const OperationFailure& e) {
        const QString& m = e.message();
        // Sections are counted from zero, so this is the second line of the message. From the
        // third line on comes the end of ffmpeg's own output, held to 2000 characters.
        EXPECT_TRUE(m.section(QLatin1Char('\n'), 1, 1).startsWith(QStringLiteral("ffmpeg failed (args=['-i', '")))
            << m.toStdString();
        // Arguments are shown in single quotes, so an apostrophe inside one carries a backslash.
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
        // Exactly one line break means the message has two lines.
        EXPECT_EQ(e.message().count(QLatin1Char('\n')), 1);
    }
    set_resource_dir_override(QString());
    // The lookup works again once the override is cleared, so an earlier failure must not be
    // remembered.
    EXPECT_NO_THROW(ffmpeg_path());
}

TEST_F(AudioIoTest, SilencesArePairedAndShiftedByTheWindow) {
    const QString text = QStringLiteral(
        "[silencedetect] silence_start: 1.5\n[silencedetect] silence_end: 2.25 | silence_duration: 0.75\n"
        "[silencedetect] silence_start: 9.0\n");
    // The second argument is where the window starts in the file, and it is added to both ends:
    // 1.5 and 2.25 become 101.5 and 102.25. The start at 9.0 has no matching end and is dropped.
    const auto pairs = detail::parse_silences(text, 100.0);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], (Silence{101.5, 102.25}));
}

TEST_F(AudioIoTest, FindSilencesReadsOnlyItsWindow) {
    const QString wav = path(QStringLiteral("gaps.wav"));
    // Each pair is a length in seconds and whether it is silent. The gaps therefore lie at 10 to
    // 11 and 21 to 23, and the file lasts 28 seconds.
    test::make_tone_with_gaps(wav, {{10, false}, {1, true}, {10, false}, {2, true}, {5, false}});
    const auto all = find_silences(wav, 0.0, 28.0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NEAR(all[0].start, 10.0, 0.05);
    EXPECT_NEAR(all[1].end, 23.0, 0.05);
    // The window runs from 15 for 13 seconds, up to the end of the file. The gap is reported at
    // 21, in file time, and not at 6, its place within the window.
    const auto late = find_silences(wav, 15.0, 13.0);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NEAR(late[0].start, 21.0, 0.05);
    // A file that cannot be read yields an empty list, not an exception.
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

    // The length is frames divided by rate, 28000 / 8000, so it can be compared exactly.
    EXPECT_DOUBLE_EQ(get_wav_duration(pcm), 3.5);
    // This function accepts only PCM, while get_audio_duration copes with the same float file and
    // with MP3.
    EXPECT_THROW(get_wav_duration(flt), WavFormatError);
    EXPECT_NEAR(get_audio_duration(flt), 2.0, 0.01);
    EXPECT_NEAR(get_audio_duration(mp3), 4.0, 0.1);
    EXPECT_THROW(get_audio_duration(text.fileName()), OperationFailure);
}

TEST_F(AudioIoTest, DurationLineParsing) {
    // 1 * 3600 + 2 * 60 + 3.5 = 3723.5.
    EXPECT_DOUBLE_EQ(*detail::parse_duration(QStringLiteral("  Duration: 01:02:03.50, start: 0.000000")), 3723.5);
    EXPECT_FALSE(detail::parse_duration(QStringLiteral("  Duration: N/A, bitrate: N/A")).has_value());
}

TEST_F(AudioIoTest, CutsSeekAndCopyOrReencodeByExtension) {
    const QString src = path(QStringLiteral("src.wav"));
    test::make_audio(src, QStringLiteral("sine"), 20.0, 8000, 1);
    const QString cut = path(QStringLiteral("cut.wav"));
    // The last two arguments are a start and an end, not a length: 12.5 - 5.0 leaves 7.5 seconds.
    cut_segment(src, cut, 5.0, 12.5);
    EXPECT_DOUBLE_EQ(get_wav_duration(cut), 7.5);

    const QString mp3 = path(QStringLiteral("src.mp3"));
    test::make_audio(mp3, QStringLiteral("sine"), 20.0, 44100, 1);
    const QString mp3_cut = path(QStringLiteral("cut.mp3"));
    cut_segment_copy(mp3, mp3_cut, 5.0, 12.0);
    // Copied MP3 can be cut only between frames, and at 44100 Hz a frame of 1152 samples lasts
    // about 26 ms, so the length is not exact.
    EXPECT_NEAR(get_audio_duration(mp3_cut), 7.0, 0.1);

    const QString flac_cut = path(QStringLiteral("cut.FLAC"));
    // The extension is matched without regard to case. An empty list, as for m4a below, means that
    // there are no re-encoding arguments for that extension.
    EXPECT_EQ(detail::concat_reencode_args(flac_cut), (QStringList{QStringLiteral("-c:a"), QStringLiteral("flac")}));
    EXPECT_EQ(detail::concat_reencode_args(path(QStringLiteral("a.Ogg"))).value(1), QStringLiteral("libvorbis"));
    EXPECT_TRUE(detail::concat_reencode_args(path(QStringLiteral("a.m4a"))).isEmpty());
    // An MP3 stream cannot be stored in a FLAC file, so a plain copy would fail here.
    cut_segment_copy(mp3, flac_cut, 0.0, 3.0);
    EXPECT_NEAR(get_audio_duration(flac_cut), 3.0, 0.1);
}

TEST_F(AudioIoTest, ExtractionsKeepFormatOrMakeRecognitionWav) {
    // Spaces, quotes and Japanese text in one name check that the path reaches ffmpeg as a single
    // unchanged argument.
    const QString src = path(QStringLiteral("stereo 'quoted' 日本語.mp3"));
    test::make_audio(src, QStringLiteral("sine"), 3.0, 44100, 2);
    const QString full = path(QStringLiteral("full.wav"));
    const QString whisper = path(QStringLiteral("whisper.wav"));
    extract_full_quality_audio(src, full);
    extract_whisper_audio(src, whisper);
    // The full-quality file keeps the rate and channels of the source, while the other is brought
    // to 16000 Hz, mono, 16 bits.
    const WavInfo f = read_wav_info(full);
    const WavInfo w = read_wav_info(whisper);
    EXPECT_EQ(f.sample_rate, 44100);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(w.sample_rate, 16000);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sample_width, 2);
}

// ---- WAV headers: RF64, unknown and wrong sizes ----------------------------------------------

QByteArray le32_bytes(quint32 v) {
    // Sizes in these headers are little-endian whatever the byte order of the machine running the
    // test.
    QByteArray b(4, 0);
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray le64_bytes(quint64 v) {
    QByteArray b(8, 0);
    qToLittleEndian(v, b.data());
    return b;
}
// The fmt chunk of 8 kHz mono 16-bit PCM.
QByteArray fmt_chunk() {
    QByteArray f = "fmt " + le32_bytes(16);
    const char body[16] = {1, 0, 1, 0, 0x40, 0x1f, 0, 0, (char)0x80, 0x3e, 0, 0, 2, 0, 16, 0};
    // The length is passed explicitly because the body contains zero bytes, which would end a
    // terminated string early.
    return f + QByteArray(body, 16);
}

TEST_F(AudioIoTest, WavSizesComeFromRf64AndNeverExceedTheFile) {
    const QByteArray samples(16000, '\0');  // 8000 frames, one second
    // With its 8-byte chunk header this takes 100 bytes. Counted as sound, it would add 50 frames
    // to the expected 8000.
    const QByteArray trailer = "LIST" + le32_bytes(92) + QByteArray(92, 'x');
    struct Case {
        QString name;
        QByteArray bytes;
        qint64 frames;
    };
    // The 36 in the sizes is what follows the RIFF size field before the samples: 4 bytes for
    // WAVE, 24 for the fmt chunk and 8 for the data chunk header. A data size of 0xFFFFFFFF is a
    // marker and not a length.
    const std::vector<Case> cases = {
        // RF64: the data size is in ds64; a chunk after the samples is not counted.
        {"rf64.wav",
         "RF64" + le32_bytes(0xFFFFFFFF) + "WAVE" + "ds64" + le32_bytes(28) + le64_bytes(0) + le64_bytes(16000) +
             le64_bytes(8000) + le32_bytes(0) + fmt_chunk() + "data" + le32_bytes(0xFFFFFFFF) + samples + trailer,
         8000},
        // A writer that never came back to the header: the samples run to the end.
        {"unknown.wav",
         "RIFF" + le32_bytes(0xFFFFFFFF) + "WAVE" + fmt_chunk() + "data" + le32_bytes(0xFFFFFFFF) + samples, 8000},
        // A header that promises more than a cut-off copy holds.
        {"short.wav", "RIFF" + le32_bytes(1000036) + "WAVE" + fmt_chunk() + "data" + le32_bytes(1000000) + samples,
         8000},
        // An honest header with a chunk after the samples.
        {"plain.wav",
         "RIFF" + le32_bytes(36 + 16000 + 100) + "WAVE" + fmt_chunk() + "data" + le32_bytes(16000) + samples + trailer,
         8000},
    };
    for (const Case& c : cases) {
        test::write_file(path(c.name), c.bytes);
        EXPECT_EQ(read_wav_info(path(c.name)).frames, c.frames) << c.name.toStdString();
        EXPECT_DOUBLE_EQ(get_wav_duration(path(c.name)), 1.0) << c.name.toStdString();
    }
}

TEST_F(AudioIoTest, WavOverFourGibWithAWrappedHeaderCountsEverySample) {
    // 4.5 GiB of samples behind a plain RIFF header whose 32-bit size wrapped round, as ffmpeg writes
    // it without RF64. The file is sparse: it takes no room on the disk.
    const qint64 data = 4'831'838'208;  // 4.5 GiB, a whole number of frames
    QFile file(path("huge.wav"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The casts keep only the low 32 bits, so the data size in the header reads 536870912, exactly
    // 4 GiB too small. The reader has to notice that the file itself is far longer.
    file.write("RIFF" + le32_bytes(static_cast<quint32>(data + 36)) + "WAVE" + fmt_chunk() + "data" +
               le32_bytes(static_cast<quint32>(data)));
    // The header takes 44 bytes: 12 for RIFF, its size and WAVE, 24 for fmt and 8 for data.
    // Growing the file this way adds the samples without writing them.
    ASSERT_TRUE(file.resize(44 + data));
    file.close();
    // Two bytes per mono 16-bit frame give 2415919104 frames, more than a signed 32-bit integer
    // can hold.
    const qint64 frames = data / 2;
    EXPECT_EQ(read_wav_info(path("huge.wav")).frames, frames);
    EXPECT_DOUBLE_EQ(get_wav_duration(path("huge.wav")), static_cast<double>(frames) / 8000);
}

}  // namespace
