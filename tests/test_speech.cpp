// Speech synthesis with the real Open JTalk voice: what is spoken, where it is written, and how
// failures and cancellation come out.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <thread>

#include "core/audio/audio_io.h"
#include "core/platform/speech.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::max_volume_db;
using hakowake::test::TempDirTest;

namespace {

// Runs Open JTalk and judges the WAV files by duration, loudness and file name, not by exact
// samples. Ordinary cases go through synthesize_speech; tests that need a missing or broken part
// call detail::synthesize_open_jtalk, which takes the program, dictionary and voice as arguments.
// Failures must arrive as OperationFailure with a message starting with kFailurePrefix, and
// cancellation as ProcessCancelled. One test starts no process and checks just the command line.
class SpeechTest : public TempDirTest {};

const QString kFailurePrefix = QStringLiteral("音声合成に失敗しました: ");

TEST_F(SpeechTest, SpeaksJapaneseIntoAWav) {
    const QString out = path(QStringLiteral("tts_raw_01.wav"));
    synthesize_speech(QStringLiteral("第3章です"), out);
    const WavInfo info = read_wav_info(out);
    EXPECT_EQ(info.channels, 1);
    const double seconds = get_wav_duration(out);
    EXPECT_GT(seconds, 0.8);
    EXPECT_LT(seconds, 5.0);
    // A silent file of the right length would pass the duration checks, so the loudness is tested
    // as well.
    EXPECT_GT(max_volume_db(out), -20.0);
}

// Characters that would mean something to a shell or a script are only read aloud; a line break
// does not cut the text short.
TEST_F(SpeechTest, AwkwardCharactersAreSpokenAsText) {
    const QString first = QStringLiteral("第3章です");
    const QString second = QStringLiteral("次はCD2をご用意ください。");
    const QString single = path(QStringLiteral("single.wav"));
    synthesize_speech(first, single);
    const QString both = path(QStringLiteral("both.wav"));
    synthesize_speech(first + QLatin1Char('\n') + second, both);
    // If the text were cut at the line break, both files would last equally long; the extra second
    // shows that the second sentence was spoken too.
    EXPECT_GT(get_wav_duration(both), get_wav_duration(single) + 1.0);

    // The texts hold quotes, a command separator, substitutions, and a second line that looks like
    // the -ow output option.
    const QStringList texts = {QStringLiteral("第3章'です"), QStringLiteral("第3章\"です; rm -rf ~"),
                               QStringLiteral("$(touch pwned) ${HOME} {a} `x` です"),
                               QStringLiteral("第3章です\r\n-ow /tmp/x.wav")};
    int i = 0;
    for (const QString& text : texts) {
        const QString out = path(QStringLiteral("t%1.wav").arg(i++));
        synthesize_speech(text, out);
        EXPECT_GT(get_wav_duration(out), 0.5) << text.toStdString();
    }
    // Had a shell run the touch command, its relative file name would have landed in the current
    // directory.
    EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("pwned"))));
}

TEST_F(SpeechTest, WritesExactlyToAnAwkwardPathAndReplacesAnOldFile) {
    const QString dir = path(QStringLiteral("作業 it's"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString out = QDir(dir).filePath(QStringLiteral("-案内 'a'.wav"));
    QFile old(out);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // These bytes are no WAV, so is_pcm_wav can pass below only if the old content was replaced.
    old.write("left from an earlier run");
    old.close();
    synthesize_speech(QStringLiteral("次はCD2をご用意ください。全部でCD3枚です。"), out);
    EXPECT_TRUE(is_pcm_wav(out));
    EXPECT_GT(get_wav_duration(out), 2.0);
    // Listing the folder shows whether a second .wav was left under another name, for instance one
    // without the leading dash or the quotes.
    QStringList wavs = QDir(dir).entryList({QStringLiteral("*.wav")}, QDir::Files);
    EXPECT_EQ(wavs, QStringList{QStringLiteral("-案内 'a'.wav")});
}

TEST_F(SpeechTest, OutputThatCannotBeWrittenIsAnOperationFailure) {
    // A folder in the place of the output: open_jtalk cannot write there (and says 0 anyway).
    const QString out = path(QStringLiteral("busy.wav"));
    // The inner folder keeps busy.wav from being empty, so a plain remove cannot clear it out of
    // the way.
    ASSERT_TRUE(QDir().mkpath(QDir(out).filePath(QStringLiteral("inside"))));
    try {
        synthesize_speech(QStringLiteral("第1章です"), out);
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().startsWith(kFailurePrefix)) << e.message().toStdString();
    }
}

TEST_F(SpeechTest, MissingSynthesizerPartsAreOperationFailures) {
    const QString program = QString::fromUtf8(platform::OPEN_JTALK_PROGRAM);
    const QString dictionary = QString::fromUtf8(platform::OPEN_JTALK_DICTIONARY_DIR);
    const QString voice = QString::fromUtf8(platform::OPEN_JTALK_VOICE_FILE);
    struct Case {
        QString program, dictionary, voice, mentions;
    };
    // Each row spoils a single part and keeps the others valid, so the message can be expected to
    // name that part. The program is spoiled twice, once as a bare name and once as a path.
    const std::vector<Case> cases = {
        {QStringLiteral("open_jtalk_not_installed"), dictionary, voice, QStringLiteral("open_jtalk_not_installed")},
        {path(QStringLiteral("no/open_jtalk")), dictionary, voice, QStringLiteral("no/open_jtalk")},
        {program, path(QStringLiteral("no-dictionary")), voice, QStringLiteral("no-dictionary")},
        {program, dictionary, path(QStringLiteral("no-voice.htsvoice")), QStringLiteral("no-voice.htsvoice")},
    };
    for (const Case& c : cases) {
        const QString out = path(QStringLiteral("out.wav"));
        try {
            detail::synthesize_open_jtalk(QStringLiteral("第1章です"), out, nullptr, c.program, c.dictionary, c.voice);
            // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << c.mentions.toStdString();
        } catch (const OperationFailure& e) {
            EXPECT_TRUE(e.message().startsWith(kFailurePrefix)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(c.mentions)) << e.message().toStdString();
        }
        // The rows share one output path, so a file left behind by one row would also show up in
        // the next.
        EXPECT_FALSE(QFile::exists(out));
    }
}

TEST_F(SpeechTest, FailingSynthesizerReportsTheTailOfItsErrorOutput) {
    // A voice file that is not a voice: open_jtalk ends with an error of its own.
    const QString voice = path(QStringLiteral("broken.htsvoice"));
    QFile broken(voice);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray(5000, 'x'));
    broken.close();
    try {
        detail::synthesize_open_jtalk(QStringLiteral("第1章です"), path(QStringLiteral("out.wav")), nullptr,
                                      QString::fromUtf8(platform::OPEN_JTALK_PROGRAM),
                                      QString::fromUtf8(platform::OPEN_JTALK_DICTIONARY_DIR), voice);
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().startsWith(kFailurePrefix)) << e.message().toStdString();
        // The lower bound demands some text after the prefix; the upper one, 2200 characters
        // beyond it, keeps long error output from being passed on whole.
        EXPECT_GT(e.message().size(), kFailurePrefix.size() + 5);
        EXPECT_LE(e.message().size(), kFailurePrefix.size() + 2000 + 200);
    }
}

TEST(SpeechInvocation, TextTravelsOnlyThroughTheFile) {
    // The last argument is the text file and the WAV follows -ow. The function is never given the
    // spoken text itself, only the path of the file holding it.
    const auto inv = platform::open_jtalk_speech_invocation("/usr/bin/open_jtalk", "/dic", "/voice.htsvoice",
                                                            "/tmp/x/tts.wav.txt", "/tmp/x/tts.wav");
    const std::vector<std::string> expected = {"/usr/bin/open_jtalk", "-x",  "/dic",           "-m",
                                               "/voice.htsvoice",     "-ow", "/tmp/x/tts.wav", "/tmp/x/tts.wav.txt"};
    EXPECT_EQ(inv.argv, expected);
    EXPECT_TRUE(inv.environment.empty());
}

TEST_F(SpeechTest, CancelEndsALongSynthesisAtOnce) {
    QString text;
    // 400 repeats of six characters make 2400, enough for the synthesis to be still running when
    // the cancel comes after 300 ms.
    for (int i = 0; i < 400; ++i) text += QStringLiteral("第三章です。");
    CancelEvent cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.set();
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(synthesize_speech(text, path(QStringLiteral("long.wav")), &cancel), ProcessCancelled);
    // The thread uses cancel by reference and must end before it goes out of scope; destroying a
    // joinable std::thread would terminate the program. EXPECT_THROW does not leave the test when
    // it fails, so the join is still reached.
    canceller.join();
    EXPECT_LT(timer.elapsed(), 1500);  // the whole text takes about 3 s to synthesise here
}

}  // namespace
