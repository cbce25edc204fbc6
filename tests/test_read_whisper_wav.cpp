// The recognition recording's readers, the whole array and the stretch-by-stretch one: exact sample
// scaling, the format test, short and oversized headers, RF64, blocks of 60 seconds, stretches read
// anywhere, a file cut short after opening, and cancellation.
#include <QFile>
#include <algorithm>
#include <cstring>

#include "core/audio/audio_io.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// Builds WAV files byte by byte, with headers that can disagree with the data behind them, and
// runs them through read_whisper_wav and WhisperWavReader. wav_bytes turns samples and a WavLayout
// into bytes, the fixture's write puts them in the test's temporary folder, and the path it
// returns goes to the readers. Where both readers are tested on good data, the whole array is
// checked first and then serves as the reference for the stretches. Recordings from make_audio add
// headers that were not written here.
void put16(QByteArray& b, quint16 v) { b.append(static_cast<char>(v & 0xff)).append(static_cast<char>(v >> 8)); }
// Low half first, and put16 writes each half low byte first, so 16 becomes the bytes 10 00 00 00
// in hex.
void put32(QByteArray& b, quint32 v) {
    put16(b, static_cast<quint16>(v & 0xffff));
    put16(b, static_cast<quint16>(v >> 16));
}

// The defaults are the format the readers accept. The fields change the header only: wav_bytes
// writes each sample as 16 bits whatever channels and bits say.
struct WavLayout {
    int channels = 1;
    int bits = 16;
    int rate = 16000;
    std::optional<quint32> data_size;  // the header's claim; absent: the true size
    bool rf64 = false;
    // Written only when rf64 is set.
    quint64 ds64_data_size = 0;
};

QByteArray wav_bytes(const std::vector<qint16>& samples, const WavLayout& layout = {}) {
    QByteArray data;
    for (qint16 s : samples) put16(data, static_cast<quint16>(s));
    QByteArray b(layout.rf64 ? "RF64" : "RIFF");
    // The 36 bytes are what follows this field before the samples: "WAVE" (4), the fmt chunk (24)
    // and the data chunk's header (8). It follows the true data size even when data_size claims
    // another.
    put32(b, layout.rf64 ? 0xFFFFFFFFu : static_cast<quint32>(36 + data.size()));
    b.append("WAVE");
    if (layout.rf64) {
        b.append("ds64");
        // The length of the chunk's body: three 64-bit sizes and a 32-bit table length, 3 * 8 + 4.
        put32(b, 28);
        put32(b, 0xFFFFFFFFu), put32(b, 0);  // RIFF size, unused here
        // A 64-bit value, low half first: 1 << 40 is written as 0 and then 256.
        put32(b, static_cast<quint32>(layout.ds64_data_size)),
            put32(b, static_cast<quint32>(layout.ds64_data_size >> 32));
        put32(b, 0), put32(b, 0);  // sample count
        put32(b, 0);               // table length
    }
    b.append("fmt ");
    put32(b, 16);
    put16(b, 1);
    put16(b, static_cast<quint16>(layout.channels));
    put32(b, static_cast<quint32>(layout.rate));
    // Bits are rounded up to whole bytes, so 24-bit mono gives 3 and 16-bit stereo gives 4.
    const int block = layout.channels * ((layout.bits + 7) / 8);
    put32(b, static_cast<quint32>(layout.rate * block));
    put16(b, static_cast<quint16>(block));
    put16(b, static_cast<quint16>(layout.bits));
    b.append("data");
    put32(b, layout.data_size.value_or(static_cast<quint32>(data.size())));
    return b + data;
}

WavLayout layout(int channels, int bits, int rate) {
    WavLayout l;
    l.channels = channels, l.bits = bits, l.rate = rate;
    return l;
}

class WhisperWav : public TempDirTest {
protected:
    // Calls that keep the default name share one path within a test, so a test that needs two
    // files at once must name them.
    QString write(const QByteArray& bytes, const QString& name = "rec.wav") {
        hakowake::test::write_file(path(name), bytes);
        return path(name);
    }
};

TEST_F(WhisperWav, SamplesAreValueOver32768Exactly) {
    const std::vector<qint16> values = {-32768, -16384, -1, 0, 1, 12345, 32767};
    const std::vector<float> got = read_whisper_wav(write(wav_bytes(values)));
    ASSERT_EQ(got.size(), values.size());
    EXPECT_EQ(got[0], -1.0f);
    EXPECT_EQ(got[6], 32767.0f / 32768.0f);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The factor is exactly 1/32768, a power of two, and a 16-bit value fits a float's
        // mantissa, so nothing is rounded and plain equality holds: -16384 gives exactly -0.5.
        EXPECT_EQ(got[i], static_cast<float>(static_cast<double>(values[i]) * 3.0517578125e-05)) << i;
        EXPECT_GE(got[i], -1.0f);
        EXPECT_LT(got[i], 1.0f);
    }
}

TEST_F(WhisperWav, HeaderClaimsAndSizesTable) {
    const std::vector<qint16> five = {1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        QByteArray bytes;
        std::size_t expected;
    };
    QByteArray odd = wav_bytes(five);
    // The data is now 11 bytes; the last one makes no whole sample, so five are still expected.
    odd.append('\x07');  // half a sample at the end
    WavLayout claims_more;
    claims_more.data_size = 1000000;
    WavLayout streamed;  // a writer that could not go back to fill the size in
    streamed.data_size = 0xFFFFFFFFu;
    WavLayout rf64;
    rf64.rf64 = true;
    rf64.data_size = 0xFFFFFFFFu;
    rf64.ds64_data_size = 6;  // three of the five samples belong to the data
    WavLayout rf64_claims_more = rf64;
    // The data chunk's own size stays 0xFFFFFFFF from the copy, so the ds64 claim has to be cut to
    // the 10 bytes present.
    rf64_claims_more.ds64_data_size = 1ULL << 40;
    const std::vector<Case> cases = {
        {"exact", wav_bytes(five), 5},
        {"empty data", wav_bytes({}), 0},
        {"trailing half sample", odd, 5},
        {"header claims more than the file holds", wav_bytes(five, claims_more), 5},
        {"unknown size (0xFFFFFFFF)", wav_bytes(five, streamed), 5},
        {"RF64 with its ds64 size", wav_bytes(five, rf64), 3},
        {"RF64 claiming a terabyte", wav_bytes(five, rf64_claims_more), 5},
    };
    for (const Case& c : cases) {
        const std::vector<float> got = read_whisper_wav(write(c.bytes));
        ASSERT_EQ(got.size(), c.expected) << c.name;
        // The samples count up from 1, so a start shifted by even one sample shows as a wrong
        // value.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<float>(i + 1) / 32768.0f) << c.name;
        // The reader on disk sees the same samples, from wherever it starts.
        WhisperWavReader reader(write(c.bytes));
        ASSERT_EQ(reader.frames(), static_cast<qint64>(c.expected)) << c.name;
        // Starts at each sample up to the last, which is a read of one; for the empty recording
        // only frames() is checked.
        for (std::size_t first = 0; first < got.size(); ++first) {
            std::vector<float> part(got.size() - first);
            reader.read(static_cast<qint64>(first), part);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), got.begin() + static_cast<std::ptrdiff_t>(first)))
                << c.name << " from " << first;
        }
    }
}

TEST_F(WhisperWav, WrongLayoutNamesWhatItFound) {
    struct Case {
        WavLayout layout;
        const char* found;
    };
    const std::vector<Case> cases = {
        {layout(2, 16, 44100), "(2, 2, 44100)"},
        {layout(1, 16, 48000), "(1, 2, 48000)"},
        {layout(1, 24, 16000), "(1, 3, 16000)"},
        {layout(1, 8, 16000), "(1, 1, 16000)"},
    };
    for (const Case& c : cases) {
        const QString file = write(wav_bytes({0, 0, 0, 0}, c.layout));
        // The two-argument arg fills both places in one pass, so a percent sign in the path is not
        // taken for a place marker.
        const QString expected =
            QString("文字起こし用wavの形式が想定と違います(ch, byte, Hz)=%1: %2").arg(QString::fromUtf8(c.found), file);
        try {
            read_whisper_wav(file);
            // Records the failure and goes on, so the second reader and the remaining layouts are
            // still tried.
            ADD_FAILURE() << c.found;
        } catch (const OperationFailure& e) {
            EXPECT_EQ(e.message(), expected);
        }
        try {
            WhisperWavReader reader(file);
            ADD_FAILURE() << c.found;
        } catch (const OperationFailure& e) {
            EXPECT_EQ(e.message(), expected);
        }
    }
}

TEST_F(WhisperWav, StereoFromFfmpegFailsWithTheFormatMessage) {
    const QString file = path("stereo.wav");
    hakowake::test::make_audio(file, "sine", 0.5, 44100, 2);
    try {
        read_whisper_wav(file);
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().contains("=(2, 2, 44100): ")) << e.message().toStdString();
    }
}

TEST_F(WhisperWav, NotAWavIsTheReadersError) {
    EXPECT_THROW(read_whisper_wav(write("ID3 not a wav at all", "x.wav")), WavFormatError);
    EXPECT_THROW(read_whisper_wav(path("missing.wav")), OsError);
    // Uses the x.wav written by the first check, so the order matters.
    EXPECT_THROW(WhisperWavReader{path("x.wav")}, WavFormatError);
    EXPECT_THROW(WhisperWavReader{path("missing.wav")}, OsError);
}

TEST_F(WhisperWav, MoreThanOneBlockFromFfmpegIsReadWhole) {
    // 61 s: one full block of 60 s and a second one of 1 s.
    const QString file = path("long.wav");
    hakowake::test::make_audio(file, "sine=frequency=300", 61, 16000, 1);
    const std::vector<float> got = read_whisper_wav(file);
    const std::vector<qint16> expected = hakowake::test::read_pcm16(file);
    ASSERT_EQ(got.size(), expected.size());
    // Guards the test itself: without a second block the joint between blocks would go untested.
    ASSERT_GT(got.size(), static_cast<std::size_t>(WHISPER_CHUNK_FRAMES));
    // A step of 997 keeps this to about a thousand comparisons spread over both blocks; the last
    // sample is checked separately below.
    for (std::size_t i = 0; i < got.size(); i += 997) ASSERT_EQ(got[i], expected[i] / 32768.0f) << i;
    EXPECT_EQ(got.back(), expected.back() / 32768.0f);
    EXPECT_EQ(got.capacity(), got.size());  // one allocation of the header's length

    // Stretches in seconds, clamped to the recording, on the same samples.
    WhisperWavReader reader(file);
    EXPECT_DOUBLE_EQ(reader.duration(), static_cast<double>(got.size()) / 16000.0);
    struct Stretch {
        double start, end;
        std::size_t from, to;
    };
    const std::size_t n = got.size();
    // Positions are seconds times 16000: 30.5 gives 488000. The third stretch crosses the
    // 60-second block edge and is cut at the end, the fourth lies wholly past the end, and the
    // fifth ends before it starts, so the last two are empty.
    for (const Stretch& s :
         {Stretch{30.5, 31.0, 488000, 496000}, Stretch{-2.0, 0.001, 0, 16}, Stretch{59.99, 70.0, 959840, n},
          Stretch{62.0, 63.0, n, n}, Stretch{5.0, 4.0, 80000, 80000}}) {
        const std::vector<float> part = reader.read_between(s.start, s.end);
        // Must stop the test on a mismatch, as std::equal below trusts part's length and could run
        // past the end of got.
        ASSERT_EQ(part.size(), s.to - s.from) << s.start;
        EXPECT_TRUE(std::equal(part.begin(), part.end(), got.begin() + static_cast<std::ptrdiff_t>(s.from))) << s.start;
    }
}

// A recording that lost its end after it was opened (a disk that filled, another program) is an
// error naming the file when a stretch is read, not silence.
TEST_F(WhisperWav, FileCutShortAfterOpeningIsAnError) {
    const QString file = write(wav_bytes(std::vector<qint16>(1000, 7)));
    WhisperWavReader reader(file);
    ASSERT_EQ(reader.frames(), 1000);
    // Keeps the 44-byte header and 500 of the 1000 samples, while the reader still counts 1000.
    QFile(file).resize(44 + 2 * 500);
    std::vector<float> part(100);
    // Frames 400 to 499 end exactly at the last sample left, so this read must still succeed.
    reader.read(400, part);
    EXPECT_EQ(part.back(), 7.0f / 32768.0f);
    try {
        // Frames 450 to 549 lie within the length known at opening, but the last 50 are gone.
        reader.read(450, part);
        FAIL();
    } catch (const OsError& e) {
        EXPECT_TRUE(e.message().startsWith("ファイルを読めません")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(file)) << e.message().toStdString();
    }
}

TEST_F(WhisperWav, SetCancelEventStopsReading) {
    CancelEvent cancel;
    cancel.set();
    // Three samples are far less than one block, so the event must be noticed even when there is
    // no second block to read.
    EXPECT_THROW(read_whisper_wav(write(wav_bytes({1, 2, 3})), &cancel), ProcessCancelled);
    // Even an empty recording sees it once, after the (empty) loop.
    EXPECT_THROW(read_whisper_wav(write(wav_bytes({}), "empty.wav"), &cancel), ProcessCancelled);
}

}  // namespace
