// Probing, conversion, generated silence and the joins, against the real ffmpeg on audio the
// tests make.
#include <QDir>
#include <QFile>
#include <thread>

#include "core/audio/audio_io.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::entries_with_prefix;
using hakowake::test::make_audio;
using hakowake::test::max_volume_db;
using hakowake::test::read_pcm16;
using hakowake::test::TempDirTest;

namespace {

// Most tests here build their inputs with make_audio in the test's own temporary folder, call one
// audio_io function and then measure the file it wrote. Formats and lengths are read back by
// probing, plain WAV joins are compared sample by sample, and lossy results are judged by their
// peak level within a time window. The parser tests at the top need no files, because they feed
// stream lines straight to the detail functions. Leftover work files are found by the prefixes
// _concat_pcm_ and _concat_norm_, so these checks rely on the names the joins give to their
// intermediates. The join tests with threads or several parts also depend on order: inputs are
// made first, and a helper thread is joined before the folder is inspected.
class AudioFormatsTest : public TempDirTest {};

// Points the resource folder at an empty place for one scope, so that any ffmpeg run would fail
// with the missing-program message.
struct NoFfmpeg {
    // The folder need not exist. The override is global state, not a member, so it affects every
    // lookup made while this object lives.
    explicit NoFfmpeg(const QString& dir) { set_resource_dir_override(dir); }
    // This also runs when a test leaves early through a fatal assertion or an exception; otherwise
    // later tests in the same process would look for ffmpeg in the wrong place. It clears the
    // override instead of restoring an earlier one, so two of these scopes must not be nested.
    ~NoFfmpeg() { set_resource_dir_override(QString()); }
};

const QStringList kMp3{QStringLiteral("-c:a"), QStringLiteral("libmp3lame")};
const QStringList kVorbis{QStringLiteral("-c:a"), QStringLiteral("libvorbis")};
const QStringList kAac{QStringLiteral("-c:a"), QStringLiteral("aac")};
// The FLAC encoder takes 24-bit sound in 32-bit samples. This is why the request says s32 while
// the probe of such a file is expected to give pcm_s24le.
const QStringList kFlac24{QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-sample_fmt"),
                          QStringLiteral("s32")};
const QStringList kFlac16{QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-sample_fmt"),
                          QStringLiteral("s16")};

// A tone at -6 dBFS, louder than lavfi's default sine (-18 dBFS), so the two halves of a join can be told apart.
const QString kLoudTone = QStringLiteral("aevalsrc=0.5*sin(2*PI*660*t)");
// An amplitude of 1/8 is 20*log10(0.125), about -18 dBFS, against 20*log10(0.5), about -6 dBFS,
// for the loud tone. The 12 dB between them is far more than the 1.5 dB that the join tests allow.
const QString kSoftTone = QStringLiteral("sine=frequency=440");
// Six channels that all sound (an upmixed mono source would leave some of them silent).
const QString kSixChannelTone = QStringLiteral(
    "aevalsrc=0.5*sin(2*PI*660*t)|0.4*sin(2*PI*550*t)|0.3*sin(2*PI*440*t)|0.3*sin(2*PI*330*t)|"
    "0.2*sin(2*PI*220*t)|0.2*sin(2*PI*110*t):c=5.1");

TEST(ParseAudioFormat, StreamLines) {
    // An empty expected value means that the parser must report no format at all, not a format
    // with guessed fields.
    struct Case {
        const char* text;
        std::optional<AudioFormat> expected;
    };
    // The channel count comes either as a word (mono is 1, stereo is 2) or as a number before
    // "channels". A layout such as 5.1(side) gives no format even though its codec and rate are
    // readable. In the mp4 text the video stream comes first, so the parser has to pass over it to
    // reach mp3, 22050 Hz, 1 channel.
    const std::vector<Case> cases = {
        {"  Stream #0:0[0x1](und): Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s (default)",
         AudioFormat{QStringLiteral("aac"), 48000, 2}},
        {"  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 8000 Hz, 2 channels, s16, 256 kb/s",
         AudioFormat{QStringLiteral("pcm_s16le"), 8000, 2}},
        {"  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 8000 Hz, 1 channels, s16, 128 kb/s",
         AudioFormat{QStringLiteral("pcm_s16le"), 8000, 1}},
        {"  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 8000 Hz, 5.1(side), s16, 768 kb/s", std::nullopt},
        {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n  Duration: 00:00:03.00, start: 0.000000\n"
         "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 320x240, 25 fps\n"
         "  Stream #0:1[0x2](jpn): Audio: mp3 (mp4a / 0x6134706D), 22050 Hz, mono, fltp, 64 kb/s (default)\n",
         AudioFormat{QStringLiteral("mp3"), 22050, 1}},
        {"  Stream #0:0: Video: png, rgb24(pc), 1x1, 25 tbr\n", std::nullopt},
        {"x.txt: Invalid data found when processing input\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = detail::parse_audio_format(QString::fromUtf8(c.text));
        // Both sides are optionals, so two absent values compare equal. The message must test got
        // before dereferencing it, since a failing case may have no value to print.
        EXPECT_EQ(got, c.expected) << c.text << " -> " << (got ? to_text(*got).toStdString() : "absent");
    }
}

TEST(ParseAudioFormat, SampleFormatGivesPcmCodec) {
    // Precision follows the sample format, not the codec name: "s32 (24 bit)" gives pcm_s24le,
    // while a bare s32 gives pcm_s32le. Float formats and text without a stream line fall back to
    // pcm_s16le, so a caller gets a usable codec name in these cases too.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"  Stream #0:0: Audio: flac, 44100 Hz, stereo, s32 (24 bit)", "pcm_s24le"},
        {"  Stream #0:0: Audio: pcm_s32le ([1][0][0][0] / 0x0001), 8000 Hz, mono, s32, 256 kb/s", "pcm_s32le"},
        {"  Stream #0:0[0x1](und): Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s (default)", "pcm_s16le"},
        {"  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 8000 Hz, mono, s16, 128 kb/s", "pcm_s16le"},
        {"  Stream #0:0: Audio: pcm_f32le ([3][0][0][0] / 0x0003), 8000 Hz, mono, flt, 256 kb/s", "pcm_s16le"},
        {"no stream line at all", "pcm_s16le"},
    };
    for (const auto& [text, codec] : cases)
        EXPECT_EQ(detail::parse_pcm_codec(QString::fromUtf8(text)), QString::fromUtf8(codec)) << text;
}

TEST(ParseAudioFormat, TextShowsTypeAndFields) {
    // The exact wording matters beyond this test, because the error message for an unsupported
    // clip format ends with this text and is compared as a whole further down.
    EXPECT_EQ(to_text(AudioFormat{QStringLiteral("mp3"), 44100, 2}),
              QStringLiteral("AudioFormat(codec='mp3', sample_rate=44100, channels=2)"));
}

TEST_F(AudioFormatsTest, ProbesFilesTheTestMakes) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        QStringList codec_args;
        // Absent for the six-channel file, although it is sound WAV audio: its precision and its
        // length are still expected below, so a missing format does not mean an unreadable file.
        std::optional<AudioFormat> format;
        const char* pcm_codec;
    };
    const std::vector<Case> cases = {
        {"a.wav", 8000, 1, {}, AudioFormat{QStringLiteral("pcm_s16le"), 8000, 1}, "pcm_s16le"},
        {"b.mp3", 22050, 1, kMp3, AudioFormat{QStringLiteral("mp3"), 22050, 1}, "pcm_s16le"},
        {"c.ogg", 16000, 2, kVorbis, AudioFormat{QStringLiteral("vorbis"), 16000, 2}, "pcm_s16le"},
        {"d.m4a", 16000, 1, kAac, AudioFormat{QStringLiteral("aac"), 16000, 1}, "pcm_s16le"},
        {"e.flac", 16000, 2, kFlac24, AudioFormat{QStringLiteral("flac"), 16000, 2}, "pcm_s24le"},
        {"f.wav", 8000, 6, {}, std::nullopt, "pcm_s16le"},
    };
    for (const Case& c : cases) {
        const QString file = path(QString::fromUtf8(c.name));
        // Rate and channels are forced when the file is made, so the expected values in the table
        // do not depend on the defaults of the tone source.
        make_audio(file, kSoftTone, 3.0, c.rate, c.channels, c.codec_args);
        EXPECT_EQ(probe_audio_format(file), c.format) << c.name;
        EXPECT_EQ(detail::pcm_codec_for(file), QString::fromUtf8(c.pcm_codec)) << c.name;
        // The combined probe has to agree with the single one on the format, and it adds the
        // length.
        const MediaProbe media = probe_media(file);
        EXPECT_EQ(media.format, c.format) << c.name;
        ASSERT_TRUE(media.duration.has_value()) << c.name;
        // Lossy encoders work in whole frames and may pad the end. An AAC frame holds 1024
        // samples, which is 64 ms at 16000 Hz, so the tolerance has to be wider than one frame.
        EXPECT_NEAR(*media.duration, 3.0, 0.1) << c.name;
    }
}

TEST_F(AudioFormatsTest, FilesWithoutAudioProbeAsAbsent) {
    QFile text(path(QStringLiteral("notes.txt")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio at all\n");
    // Closing flushes the buffered text to disk before another process opens the file.
    text.close();
    const QString picture = path(QStringLiteral("picture.png"));
    // The color source has no end of its own, so the limit of one frame is what makes this command
    // finish.
    test::run_ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("color=c=red:s=8x8"), QStringLiteral("-frames:v"), QStringLiteral("1"), picture});
    // Plain text, a picture and a path that does not exist are all treated alike: probing reports
    // an absent format instead of throwing, and the precision falls back to 16 bits.
    for (const QString& file : {text.fileName(), picture, path(QStringLiteral("missing.mp3"))}) {
        EXPECT_FALSE(probe_audio_format(file).has_value()) << file.toStdString();
        EXPECT_FALSE(probe_media(file).format.has_value()) << file.toStdString();
        EXPECT_EQ(detail::pcm_codec_for(file), QStringLiteral("pcm_s16le"));
    }
    EXPECT_FALSE(probe_media(path(QStringLiteral("missing.mp3"))).duration.has_value());

    // A video without sound still tells its length.
    const QString video = path(QStringLiteral("silent film.mkv"));
    // Five frames a second for two seconds gives ten frames, and no audio input is named, so the
    // file has a length but no audio stream.
    test::run_ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("color=c=blue:s=16x16:r=5:d=2"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                      video});
    const MediaProbe media = probe_media(video);
    EXPECT_FALSE(media.format.has_value());
    ASSERT_TRUE(media.duration.has_value());
    EXPECT_NEAR(*media.duration, 2.0, 0.1);
}

TEST_F(AudioFormatsTest, UnsupportedClipFormatFailsBeforeAnyChild) {
    // With this in place, any attempt to start ffmpeg would give a different message from the one
    // expected below. The input file is not created either, so the format check has to come before
    // both.
    const NoFfmpeg no_ffmpeg(path(QStringLiteral("nowhere")));
    // One case for each way to be refused: a codec that is not supported, too many channels for a
    // supported codec, and a channel count of zero.
    const std::vector<AudioFormat> cases = {
        {QStringLiteral("opus"), 48000, 2}, {QStringLiteral("pcm_s16le"), 48000, 6}, {QStringLiteral("mp3"), 44100, 0}};
    for (const AudioFormat& fmt : cases) {
        try {
            convert_audio_to_format(path(QStringLiteral("in.wav")), path(QStringLiteral("out.wav")), fmt, nullptr,
                                    true);
            // This records the failure without leaving the loop, so the remaining formats are
            // still tried.
            ADD_FAILURE() << "no failure for " << to_text(fmt).toStdString();
        } catch (const OperationFailure& e) {
            // The missing-program message would mean that ffmpeg was about to be started.
            EXPECT_EQ(e.message(), QStringLiteral("音声合成クリップの形式を変換できません: ") + to_text(fmt));
        }
    }
}

TEST_F(AudioFormatsTest, ConvertsWithLoudnessFilterToTheWantedFormat) {
    const QString src = path(QStringLiteral("voice.wav"));
    make_audio(src, kLoudTone, 2.0, 48000, 1);
    const QString out = path(QStringLiteral("clip.mp3"));
    // Codec, rate and channel count all differ from the 48000 Hz mono WAV source, so a field that
    // was merely carried over would show up in the probe.
    convert_audio_to_format(src, out, AudioFormat{QStringLiteral("mp3"), 22050, 2}, nullptr, true);
    EXPECT_EQ(probe_audio_format(out), (AudioFormat{QStringLiteral("mp3"), 22050, 2}));
    // Aimed at -18 LUFS with a -2 dBTP ceiling, the -6 dBFS tone comes out clearly quieter.
    const double peak = max_volume_db(out);
    EXPECT_LT(peak, -8.0);
    // The lower bound catches a file that has the right format but holds next to no sound.
    EXPECT_GT(peak, -30.0);

    const QString wav = path(QStringLiteral("plain.wav"));
    // The plain WAV conversion goes up from one channel to two and down from 48000 to 16000 Hz.
    // The width of 2 checked below is in bytes, which means 16-bit samples.
    convert_wav_format(src, wav, 16000, 2);
    const WavInfo info = read_wav_info(wav);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_width, 2);
}

TEST_F(AudioFormatsTest, MatchingSilenceFollowsTheReference) {
    const QString mp3 = path(QStringLiteral("ref.mp3"));
    make_audio(mp3, kSoftTone, 1.0, 22050, 1, kMp3);
    const QString silence = path(QStringLiteral("silence.mp3"));
    // The length comes from the last argument, not from the reference: a one-second reference
    // yields two seconds of silence.
    make_matching_silence(mp3, silence, 2.0);
    EXPECT_EQ(probe_audio_format(silence), (AudioFormat{QStringLiteral("mp3"), 22050, 1}));
    EXPECT_NEAR(get_audio_duration(silence), 2.0, 0.1);
    // The smallest step of 16-bit sound is 20*log10(1/32768), about -90.3 dB, so a peak below -90
    // leaves no room for anything audible.
    EXPECT_LT(max_volume_db(silence), -90.0);

    const QString wav = path(QStringLiteral("ref.wav"));
    make_audio(wav, kSoftTone, 1.0, 8000, 2);
    make_matching_silence(wav, path(QStringLiteral("silence.wav")), 1.0);
    const WavInfo info = read_wav_info(path(QStringLiteral("silence.wav")));
    // One second at 8000 Hz. A frame covers both channels, so stereo does not double the count,
    // and PCM has no encoder padding, so the match can be exact.
    EXPECT_EQ(info.frames, 8000);
    EXPECT_EQ(info.channels, 2);

    const QString six = path(QStringLiteral("six.wav"));
    make_audio(six, kSoftTone, 1.0, 8000, 6);
    // A reference with six channels and one that does not exist both probe without a format, and
    // both must end in the same message, which names the reference.
    for (const QString& reference : {six, path(QStringLiteral("missing.wav"))}) {
        try {
            make_matching_silence(reference, path(QStringLiteral("never.wav")), 2.0);
            ADD_FAILURE() << reference.toStdString();
        } catch (const OperationFailure& e) {
            EXPECT_EQ(e.message(), QStringLiteral("無音クリップの形式を決定できません: ") + reference);
        }
    }
    // Checked once after both attempts, since both were given the same output path.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("never.wav"))));
}

TEST_F(AudioFormatsTest, LeadSilenceDelaysEveryChannelByWholeMilliseconds) {
    const QString src = path(QStringLiteral("six.wav"));
    make_audio(src, kSixChannelTone, 1.0, 8000, 6);
    const QString out = path(QStringLiteral("delayed.wav"));
    // Rounding the delay to whole milliseconds matters here because 0.5 ms at 8000 Hz would be
    // four more frames, and the exact frame count below would then be 24004 instead of 24000.
    add_lead_silence(src, out, 2.0005);  // 2000 ms, not 2000.5
    const WavInfo info = read_wav_info(out);
    // This has to be fatal, because the indexing below assumes six interleaved samples for each
    // frame.
    ASSERT_EQ(info.channels, 6);
    EXPECT_EQ(info.frames, 8000 + 16000);
    const std::vector<qint16> s = read_pcm16(out);
    // Two seconds at 8000 Hz and six channels make 96000 samples, and a delay that skipped a
    // channel would leave a tone among them. The fatal form stops at the first wrong sample
    // instead of printing thousands of failures.
    for (std::size_t i = 0; i < std::size_t{16000} * 6; ++i) ASSERT_EQ(s[i], 0) << "sample " << i;
    for (int ch = 0; ch < 6; ++ch) {
        bool sound = false;
        // Sample ch of a frame lies at frame * 6 + ch. Every tone starts at sin(0) = 0, so the
        // first frame after the silence proves nothing, and ten frames are searched for a value
        // other than zero.
        for (std::size_t frame = 16000; frame < 16010; ++frame) sound = sound || s[frame * 6 + ch] != 0;
        EXPECT_TRUE(sound) << "channel " << ch;
    }
}

TEST_F(AudioFormatsTest, ListFileQuotesAwkwardPathsAndFfmpegReadsThemBack) {
    const QString dir = path(QStringLiteral("フォルダ with space"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QStringList parts = {QDir(dir).filePath(QStringLiteral("it's 第1部.wav")),
                               QDir(dir).filePath(QStringLiteral("'quoted' ''第2部'.wav")),
                               QDir(dir).filePath(QStringLiteral("back\\slash #3.wav"))};  // a plain character here
    // The three parts differ in length (4000, 2000 and 1000 samples), and the middle one is
    // louder, so a swapped or dropped part changes the joined samples.
    make_audio(parts[0], kSoftTone, 0.5, 8000, 1);
    make_audio(parts[1], kLoudTone, 0.25, 8000, 1);
    make_audio(parts[2], kSoftTone, 0.125, 8000, 1);
    const QString work = path(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(work));
    // The output name has an apostrophe and Japanese text too, because the name of the list file
    // is built from it.
    const QString out = QDir(dir).filePath(QStringLiteral("結果 it's.wav"));
    concat_stream_copy(parts, out, work);

    // The list file stays in the work folder after the join, which is what allows the test to read
    // it back.
    QFile list(QDir(work).filePath(QStringLiteral("_concat_list_結果 it's.txt")));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    // The list holds canonical paths. If the temporary folder is reached through a symbolic link,
    // the path as typed would not match.
    const QString d = QFileInfo(dir).canonicalFilePath();
    // Nothing can be escaped inside single quotes in a concat list, so an apostrophe closes the
    // quote, is written as \' outside it, and opens a new one: it's becomes it'\''s. A backslash
    // inside the quotes stands for itself and is written once.
    const QString expected = QStringLiteral("file '") + d + QStringLiteral("/it'\\''s 第1部.wav'\n") +
                             QStringLiteral("file '") + d +
                             QStringLiteral("/'\\''quoted'\\'' '\\'''\\''第2部'\\''.wav'\n") +
                             QStringLiteral("file '") + d + QStringLiteral("/back\\slash #3.wav'\n");
    EXPECT_EQ(QString::fromUtf8(list.readAll()), expected);

    std::vector<qint16> joined;
    for (const QString& part : parts) {
        const std::vector<qint16> s = read_pcm16(part);
        joined.insert(joined.end(), s.begin(), s.end());
    }
    // Copying PCM does not decode or resample anything, so the result must equal the parts laid
    // end to end, sample for sample.
    EXPECT_EQ(read_pcm16(out), joined);
}

TEST_F(AudioFormatsTest, PathWithLineBreakIsRefusedBeforeFfmpeg) {
    const QString a = path(QStringLiteral("a.wav"));
    // The list file has one entry per line. The line break in this name would end its entry early
    // and leave the rest to be read as a second file line.
    const QString b = path(QStringLiteral("b\nfile '/etc/passwd'.wav"));
    make_audio(a, kSoftTone, 0.2, 8000, 1);
    // The oddly named part is made as a real file, so that the refusal is about its name and not
    // about a missing input.
    QFile::copy(a, b);
    EXPECT_THROW(concat_stream_copy({a, b}, path(QStringLiteral("out.wav")), temp_.path()), OperationFailure);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("out.wav"))));
}

// Joins of two parts in each container: the result keeps the parts' format and length, both halves
// decode as they were made, and no decoded intermediate is left behind.
TEST_F(AudioFormatsTest, JoinsPartsOfEachFormat) {
    struct Case {
        const char* ext;
        int rate;
        int channels;
        // Kept apart from the second part's arguments so that the FLAC case can join two files of
        // different precision.
        QStringList first_args;
        QStringList second_args;
        QString second_source;
        const char* codec;
        // Seconds by which the joined length may differ from the sum of the parts. It is smallest
        // for PCM, which has no frame padding, and largest for MP3.
        double tolerance;
        const char* pcm_codec;  // precision of the result
    };
    // The two halves differ in loudness in every row, so a join that repeated one part or swapped
    // them fails the level checks even when its length is right.
    const std::vector<Case> cases = {
        {".wav", 8000, 1, {}, {}, kLoudTone, "pcm_s16le", 0.001, "pcm_s16le"},
        {".mp3", 22050, 1, kMp3, kMp3, kLoudTone, "mp3", 0.12, "pcm_s16le"},
        {".ogg", 16000, 2, kVorbis, kVorbis, kLoudTone, "vorbis", 0.05, "pcm_s16le"},
        // A 24-bit recording with a 16-bit silence clip keeps 24 bits and reports the joined length.
        {".flac", 16000, 1, kFlac24, kFlac16, QStringLiteral("anullsrc"), "flac", 0.01, "pcm_s24le"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const QString ext = QString::fromUtf8(c.ext);
        const QString first = path(QStringLiteral("first") + ext);
        const QString second = path(QStringLiteral("second") + ext);
        make_audio(first, kSoftTone, 2.0, c.rate, c.channels, c.first_args);
        make_audio(second, c.second_source, 1.5, c.rate, c.channels, c.second_args);
        // The lengths are measured from the finished files instead of taken as 2.0 and 1.5,
        // because an encoder may have padded them and the join adds up what is really there.
        const double first_len = get_audio_duration(first);
        const double second_len = get_audio_duration(second);
        const QString out = path(QStringLiteral("joined") + ext);
        concat_stream_copy({first, second}, out, temp_.path());

        EXPECT_EQ(probe_audio_format(out), (AudioFormat{QString::fromUtf8(c.codec), c.rate, c.channels}));
        EXPECT_NEAR(get_audio_duration(out), first_len + second_len, c.tolerance);
        EXPECT_EQ(detail::pcm_codec_for(out), QString::fromUtf8(c.pcm_codec));
        // The arguments after the file are a start and a length in seconds, so this looks at 0.3
        // to 1.7 of a two-second part. Staying clear of both ends keeps encoder effects at the
        // join out of the reading.
        EXPECT_NEAR(max_volume_db(out, 0.3, 1.4), max_volume_db(first, 0.3, 1.4), 1.5);
        const double second_peak = max_volume_db(second, 0.3, 0.9);
        // The same stretch of the second part, found in the result by adding the measured length
        // of the first: with 2.0 it runs from 2.3 to 3.2 seconds.
        const double joined_peak = max_volume_db(out, first_len + 0.3, 0.9);
        // A level near the digital floor says little as a difference, so a silent second half is
        // only required to stay silent.
        if (second_peak < -90) {
            EXPECT_LT(joined_peak, -90.0);
        } else {
            EXPECT_NEAR(joined_peak, second_peak, 1.5);
        }
        // Decoded parts must be gone after a successful join; the test for cancelling checks the
        // same rule on the failure path.
        EXPECT_TRUE(entries_with_prefix(temp_.path(), QStringLiteral("_concat_pcm_")).isEmpty());
        QFile::remove(out);
    }
}

TEST_F(AudioFormatsTest, CapitalExtensionIsReencodedLikeLowerCase) {
    const QString a = path(QStringLiteral("a.wav"));
    const QString b = path(QStringLiteral("b.wav"));
    make_audio(a, kSoftTone, 1.0, 16000, 1);
    make_audio(b, kLoudTone, 1.0, 16000, 1);
    // PCM cannot be copied into Ogg: only the re-encoding join can make this file.
    const QString out = path(QStringLiteral("JOINED.OGG"));
    concat_stream_copy({a, b}, out, temp_.path());
    // The codec was chosen from the extension .OGG regardless of its case, while the rate and
    // channel count come from the parts.
    EXPECT_EQ(probe_audio_format(out), (AudioFormat{QStringLiteral("vorbis"), 16000, 1}));
    EXPECT_NEAR(get_audio_duration(out), 2.0, 0.05);
    // The list name keeps the capitals of the output's base name and only replaces the extension.
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("_concat_list_JOINED.txt"))));
    EXPECT_TRUE(entries_with_prefix(temp_.path(), QStringLiteral("_concat_pcm_")).isEmpty());
}

TEST_F(AudioFormatsTest, CancelledReencodingJoinLeavesNoDecodedPart) {
    QStringList parts;
    // Each part decodes to about 5.8 MB (20 s * 48000 * 2 channels * 3 bytes). Four of them give
    // the join enough work for the watcher to step in while decoding is under way.
    for (int i = 0; i < 4; ++i) {
        parts << path(QStringLiteral("p%1.flac").arg(i));
        make_audio(parts.back(), kSoftTone, 20.0, 48000, 2, kFlac24);
    }
    CancelEvent cancel;
    // Written by this thread and read by the watcher, hence atomic.
    std::atomic<bool> stop{false};
    // The event is set as soon as the first decoded part shows up, so the cancel falls in the
    // stretch where there is something to clean up. A fixed delay could miss it on a faster or
    // slower machine.
    std::thread watcher([&] {
        while (!stop && entries_with_prefix(temp_.path(), QStringLiteral("_concat_pcm_")).isEmpty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cancel.set();
    });
    // This must not be a fatal assertion: returning here would destroy a thread that is still
    // joinable, and that ends the whole program.
    EXPECT_THROW(concat_stream_copy(parts, path(QStringLiteral("out.flac")), temp_.path(), &cancel), ProcessCancelled);
    // If the join ended without ever writing a decoded part, the watcher would wait for one
    // forever; this flag lets it leave so that the join() below returns.
    stop = true;
    watcher.join();
    EXPECT_TRUE(entries_with_prefix(temp_.path(), QStringLiteral("_concat_pcm_")).isEmpty());
}

TEST_F(AudioFormatsTest, ConcatWavsConvertsOnlyWhatDiffers) {
    const QString work = path(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(work));
    {
        SCOPED_TRACE("all alike");
        QStringList parts;
        std::vector<qint16> expected;
        for (int i = 0; i < 3; ++i) {
            parts << path(QStringLiteral("same%1.wav").arg(i));
            // The middle part is the loud one, so the exact comparison below also proves the
            // order.
            make_audio(parts.back(), i == 1 ? kLoudTone : kSoftTone, 0.5, 16000, 1);
            const auto s = read_pcm16(parts.back());
            expected.insert(expected.end(), s.begin(), s.end());
        }
        const QString out = path(QStringLiteral("same.wav"));
        concat_wavs(parts, out, work);
        EXPECT_EQ(read_pcm16(out), expected);
        // Parts that already agree are joined as they are, with no converted copy made on the way.
        EXPECT_TRUE(entries_with_prefix(work, QStringLiteral("_concat_norm_")).isEmpty());
    }
    {
        SCOPED_TRACE("different rates and channels");
        const QString mono = path(QStringLiteral("mono44.wav"));
        const QString stereo = path(QStringLiteral("stereo48.wav"));
        make_audio(mono, kSoftTone, 1.0, 44100, 1);
        make_audio(stereo, kLoudTone, 1.0, 48000, 2);
        const QString out = path(QStringLiteral("mixed.wav"));
        concat_wavs({mono, stereo}, out, work);
        // Only part 0 was converted, since the result takes the 48000 Hz and two channels that
        // part 1 already has. The name is built from the output's base name and the part's index,
        // and the converted copy is still in the work folder after the join.
        EXPECT_EQ(entries_with_prefix(work, QStringLiteral("_concat_norm_")),
                  QStringList{QStringLiteral("_concat_norm_mixed_0.wav")});
        const WavInfo info = read_wav_info(out);
        EXPECT_EQ(info.sample_rate, 48000);
        EXPECT_EQ(info.channels, 2);
        EXPECT_NEAR(get_wav_duration(out), 2.0, 0.01);
        // The window from 1.1 to 1.9 seconds lies inside the second part, which was not converted
        // and so must keep its level.
        EXPECT_NEAR(max_volume_db(out, 1.1, 0.8), max_volume_db(stereo), 0.5);
    }
    {
        SCOPED_TRACE("different sample widths");
        const QString wide = path(QStringLiteral("wide.wav"));
        const QString narrow = path(QStringLiteral("narrow.wav"));
        make_audio(narrow, kSoftTone, 1.0, 8000, 1);
        make_audio(wide, kLoudTone, 1.0, 8000, 1, {QStringLiteral("-c:a"), QStringLiteral("pcm_s24le")});
        const QString out = path(QStringLiteral("widths.wav"));
        // The two parts agree in rate and channels, so the sample width alone has to trigger the
        // conversion. The result is 16-bit even though one part holds 24.
        concat_wavs({narrow, wide}, out, work);
        EXPECT_EQ(read_wav_info(out).sample_width, 2);
        EXPECT_NEAR(get_wav_duration(out), 2.0, 0.01);
        // Read with the wrong width, the 24-bit half would come out as loud noise, not as the tone.
        EXPECT_NEAR(max_volume_db(out, 1.1, 0.8), max_volume_db(wide), 0.5);
    }
}

TEST_F(AudioFormatsTest, ConcatWavsRejectsANonWavBeforeConverting) {
    const QString wav = path(QStringLiteral("a.wav"));
    const QString mp3 = path(QStringLiteral("b.mp3"));
    make_audio(wav, kSoftTone, 0.5, 44100, 1);
    // Its rate and channels differ from those of a.wav, so a join that checked its parts one by
    // one could already have converted the first before it reached this one. The check for
    // _concat_norm_ files below rules that out.
    make_audio(mp3, kSoftTone, 0.5, 48000, 2, kMp3);
    EXPECT_THROW(concat_wavs({wav, mp3}, path(QStringLiteral("out.wav")), temp_.path()), WavFormatError);
    EXPECT_TRUE(entries_with_prefix(temp_.path(), QStringLiteral("_concat_norm_")).isEmpty());
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("out.wav"))));
}

TEST_F(AudioFormatsTest, FilterJoinAppendsAClipOfAnotherFormat) {
    const QString base = path(QStringLiteral("base.mp3"));
    const QString clip = path(QStringLiteral("clip.wav"));
    make_audio(base, kSoftTone, 3.0, 44100, 2, kMp3);
    make_audio(clip, kLoudTone, 1.0, 48000, 1);
    const QString out = path(QStringLiteral("out.mp3"));
    // Base and clip differ in codec, rate and channel count, so neither can be copied as it is;
    // the result takes the codec of the base.
    append_audio_clip(base, clip, out);
    const auto fmt = probe_audio_format(out);
    ASSERT_TRUE(fmt.has_value());
    EXPECT_EQ(fmt->codec, QStringLiteral("mp3"));
    EXPECT_NEAR(get_audio_duration(out), get_audio_duration(base) + 1.0, 0.1);
    // Louder than the -18 dB base: the clip, mixed up to the base's two channels.
    EXPECT_GT(max_volume_db(out, 3.3, 0.5), -12.0);
    // The stretch from 0.5 to 2.5 seconds lies inside the base and must stay quiet, which shows
    // that the clip was put after it and not mixed over it.
    EXPECT_LT(max_volume_db(out, 0.5, 2.0), -15.0);
}

}  // namespace
