// The free-space estimate (arithmetic with named drives, and the gathering with the real ffmpeg)
// and the stale temporary folder sweep on real folders, files and links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>

#include "core/audio/audio_io.h"
#include "core/housekeeping/housekeeping_internal.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// ---- Free-space arithmetic ------------------------------------------------------------------

// Paths stand for drives by their first component: "/C/..." lies on "C:".
QString key_by_first_component(const QString& path) {
    // The leading slash makes section 0 empty, so section 1 is the first name: "/C/rec/a.mp4"
    // gives "C", then "C:". cleanPath first resolves ".." and repeated slashes, which could
    // otherwise put another name in that place.
    return QDir::cleanPath(path).section(QLatin1Char('/'), 1, 1) + QLatin1Char(':');
}

// The defaults describe an input that is not used directly. With skip false the file size has no
// part in the expected figures, which is why several tests pass an arbitrary one or none.
SourceInfo source(const char* path, double duration, int rate, int channels, qint64 size = 0, bool skip = false,
                  bool pcm_wav = false) {
    return SourceInfo{QString::fromUtf8(path), duration, rate, channels, size, skip, pcm_wav};
}

// The daisy flag comes last here so that it can have a default, while estimate_main_needs takes it
// before the temporary folder. With the default folder the temporary needs fall on "C:", and
// inputs under /D or /E keep the output needs apart from them.
DriveNeeds estimate(const std::vector<SourceInfo>& sources, bool music, bool combine, bool cd_fill,
                    const char* temp_dir = "/C/Temp", bool daisy = false) {
    return estimate_main_needs(sources, music, combine, cd_fill, daisy, QString::fromUtf8(temp_dir),
                               key_by_first_component);
}

QSet<QString> roles(std::initializer_list<QString> list) { return QSet<QString>(list); }

TEST(FreeSpaceTest, ByteSizesTable) {
    // 3600 s x 48000 samples x 2 channels x 2 bytes. The tiny duration two lines below comes to
    // 0.882 bytes and is cut to 0, not rounded to 1.
    EXPECT_EQ(pcm16_bytes(3600, 48000, 2), 691200000);
    EXPECT_EQ(pcm16_bytes(0.5, 44100, 1), 44100);
    EXPECT_EQ(pcm16_bytes(0.00001, 44100, 1), 0);  // fraction dropped
    // Recognition audio costs 32000 bytes a second, whatever the rate and channels of the source.
    EXPECT_EQ(whisper_bytes(3600), 115200000);
    EXPECT_EQ(whisper_bytes(0.00001), 0);
}

TEST(FreeSpaceTest, DerivedSizesOfASourceTable) {
    struct Case {
        // The skip flag decides the three sizes. An input used directly needs no extraction, and
        // its cuts are counted at its file size, except PCM WAV, whose cuts are counted as PCM.
        // Re-encoding is counted for directly used FLAC at one and a half times PCM (2646000 for
        // 1764000) and for Ogg at PCM size. The upper-case rows show that the extension is
        // compared without regard to case.
        SourceInfo s;
        qint64 extract, cut, reencode;
    };
    const qint64 pcm = qint64{10} * 44100 * 2 * 2;
    const Case cases[] = {
        {source("/D/a.mp4", 10, 44100, 2, 5000), pcm, pcm, 0},
        {source("/D/a.mp3", 10, 44100, 2, 5000, true), 0, 5000, 0},
        {source("/D/a.MP3", 10, 44100, 2, 5000, false), pcm, pcm, 0},
        {source("/D/a.wav", 10, 44100, 2, 5000, true, true), 0, pcm, 0},
        {source("/D/a.flac", 10, 44100, 2, 5000, true), 0, 5000, pcm * 3 / 2},
        {source("/D/a.FLAC", 10, 44100, 2, 5000, true), 0, 5000, pcm * 3 / 2},
        {source("/D/a.ogg", 10, 44100, 2, 5000, true), 0, 5000, pcm},
        {source("/D/a.ogg", 10, 44100, 2, 5000, false), pcm, pcm, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.pcm16(), pcm);
        EXPECT_EQ(c.s.extract_bytes(), c.extract) << c.s.path.toStdString();
        EXPECT_EQ(c.s.cut_bytes(), c.cut) << c.s.path.toStdString();
        EXPECT_EQ(c.s.reencode_bytes(), c.reencode) << c.s.path.toStdString();
    }
}

TEST(FreeSpaceTest, WorkedExampleOfOneRecording) {
    // The temporary side is 115.2 million bytes of recognition audio, 691.2 million extracted and
    // 691.2 million of chapter cuts, 1497.6 million together. The output takes two sets of 691.2
    // million. Both sides lie on C:, so they add up to 2880 million, and need_bytes() puts a tenth
    // on top.
    const DriveNeeds needs = estimate({source("/C/rec/lecture.mp4", 3600, 48000, 2, 123)}, false, false, false);
    ASSERT_EQ(needs.size(), 1u);
    const DriveNeed& c = needs.at(QStringLiteral("C:"));
    EXPECT_EQ(c.raw_bytes, 2880000000);
    EXPECT_EQ(c.need_bytes(), 3168000000);
    // Where one drive serves both roles, the temporary folder is the path whose free space is
    // asked for, not the folder of the recording.
    EXPECT_EQ(c.probe_path, QStringLiteral("/C/Temp"));
    EXPECT_EQ(c.roles, roles({ROLE_TEMP, ROLE_OUTPUT}));

    const auto shortfalls = find_shortfalls(needs, [](const QString&) { return qint64(2600000000); });
    ASSERT_EQ(shortfalls.size(), 1u);
    // The need of 3168000000 bytes is 2.95 GB of 1073741824 bytes and is rounded up; the free
    // 2600000000 bytes are 2.42 GB and are rounded down.
    EXPECT_EQ(format_shortfalls(shortfalls), QStringLiteral("C:ドライブ(一時作業用・出力先): 約3.0GB必要、空き2.4GB"));
    // Free space equal to the need is enough, so a drive counts as short just when it has less.
    EXPECT_TRUE(find_shortfalls(needs, [](const QString&) { return qint64(3168000000); }).empty());
}

TEST(FreeSpaceTest, TemporaryDriveComesBeforeTheOutputDrive) {
    // The same recording as in the worked example, but with its output on another drive, so the
    // sum splits into 1497.6 and 1382.4 million bytes. With the added tenth these are 1.53 and
    // 1.42 GB, shown as 1.6 and 1.5.
    const DriveNeeds needs = estimate({source("/D/rec/lecture.mp4", 3600, 48000, 2)}, false, false, false);
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, 1497600000);
    EXPECT_EQ(needs.at(QStringLiteral("D:")).raw_bytes, 1382400000);
    EXPECT_EQ(needs.at(QStringLiteral("D:")).probe_path, QStringLiteral("/D/rec"));
    const auto shortfalls = find_shortfalls(needs, [](const QString&) { return qint64(0); });
    EXPECT_EQ(format_shortfalls(shortfalls), QStringLiteral("C:ドライブ(一時作業用): 約1.6GB必要、空き0.0GB\n"
                                                            "D:ドライブ(出力先): 約1.5GB必要、空き0.0GB"));
}

TEST(FreeSpaceTest, OneAfterAnotherCountsOnlyTheLargestTemporaryNeed) {
    const DriveNeeds needs = estimate(
        {source("/C/rec/one.mp4", 3600, 48000, 2), source("/C/rec/two.mp4", 7200, 48000, 2)}, false, false, false);
    const qint64 one = 691200000;
    const qint64 two = 2 * one;
    // Separate recordings are worked on in turn, so the temporary side counts just the larger one:
    // 230.4 million bytes of recognition audio, then its extraction and its cuts. The outputs of
    // both recordings remain on the drive and are added up in full.
    const qint64 temp = whisper_bytes(7200) + two + two;
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, temp + 2 * one + 2 * two);
}

// The talking book's MP3s go to the output folder, joined or one by one; a music run makes none.
TEST(FreeSpaceTest, TalkingBookAddsItsMp3s) {
    // 8000 bytes for each second of recording, independent of the source's format.
    const qint64 book = daisy_book_bytes(3600);
    EXPECT_EQ(book, 28800000);
    const SourceInfo one = source("/D/rec/one.mp4", 3600, 48000, 2);
    const SourceInfo two = source("/E/rec/two.mp4", 3600, 48000, 2);
    EXPECT_EQ(estimate({one}, false, false, false, "/C/Temp", true).at("D:").raw_bytes,
              estimate({one}, false, false, false).at("D:").raw_bytes + book);
    // In separate runs a book stays on the drive of its own recording, so E: gains one book. In
    // the joined run below, D:, the drive of the first input, receives the books of both
    // recordings.
    EXPECT_EQ(estimate({one, two}, false, false, false, "/C/Temp", true).at("E:").raw_bytes,
              estimate({one, two}, false, false, false).at("E:").raw_bytes + book);
    EXPECT_EQ(estimate({one, two}, false, true, false, "/C/Temp", true).at("D:").raw_bytes,
              estimate({one, two}, false, true, false).at("D:").raw_bytes + 2 * book);
    EXPECT_EQ(estimate({one}, true, false, false, "/C/Temp", true).at("D:").raw_bytes,
              estimate({one}, true, false, false).at("D:").raw_bytes);
}

TEST(FreeSpaceTest, GapFillingEditionAddsOneMoreSet) {
    const DriveNeeds needs = estimate({source("/D/rec/lecture.mp4", 3600, 48000, 2)}, false, false, true);
    // The extra set counts on both sides: two sets of chapter cuts instead of one in the temporary
    // folder, and three sets instead of two in the output.
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, 115200000LL + 691200000LL + 2 * 691200000LL);
    EXPECT_EQ(needs.at(QStringLiteral("D:")).raw_bytes, 3 * 691200000LL);
}

TEST(FreeSpaceTest, JoinedRunOfDifferentFormatsCountsCutsAtTheHighestFormat) {
    // 44.1 kHz mono, then 48 kHz stereo, not used directly.
    const SourceInfo mono = source("/D/rec/a.mp3", 1000, 44100, 1, 111);
    const SourceInfo stereo = source("/D/rec/b.mp3", 2000, 48000, 2, 222);
    const DriveNeeds needs = estimate({mono, stereo}, false, true, false);
    // Mono at 44.1 kHz is 88.2 million bytes for 1000 s, but 192 million once converted to 48 kHz
    // stereo. With the second input's 384 million the joined recording is 576 million, and the
    // temporary sum below comes to 2008.2 million.
    const qint64 mono_converted = pcm16_bytes(1000, 48000, 2);
    const qint64 cut_total = mono_converted + stereo.pcm16();
    const qint64 temp = 2 * (whisper_bytes(1000) + whisper_bytes(2000))  // parts and joined recognition audio
                        + mono.pcm16() + stereo.pcm16()                  // full-quality parts
                        + mono_converted                                 // only the first needs converting
                        + cut_total                                      // the joined recording
                        + cut_total;                                     // the chapter cuts
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, temp);
    EXPECT_EQ(needs.at(QStringLiteral("D:")).raw_bytes, 2 * cut_total);
    EXPECT_EQ(needs.at(QStringLiteral("D:")).probe_path, QStringLiteral("/D/rec"));
}

TEST(FreeSpaceTest, JoinedRunHighestRateAndChannelsAreTakenEachOnItsOwn) {
    // 48 kHz mono and 44.1 kHz stereo: both are converted to 48 kHz stereo.
    const SourceInfo a = source("/D/a.wav", 100, 48000, 1);
    const SourceInfo b = source("/D/b.wav", 100, 44100, 2);
    const DriveNeeds needs = estimate({a, b}, false, true, true);
    // Neither input has the target format, so both are converted and each becomes 19.2 million
    // bytes. The chapter cuts count twice in the temporary sum and the output three times instead
    // of two, because the gap-filling flag is set.
    const qint64 conv = pcm16_bytes(100, 48000, 2);
    const qint64 temp = whisper_bytes(100) * 2 * 2 + a.pcm16() + b.pcm16() + 2 * conv + 2 * conv + 2 * conv * 2;
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, temp);
    EXPECT_EQ(needs.at(QStringLiteral("D:")).raw_bytes, 2 * conv * 3);
}

TEST(FreeSpaceTest, JoinedRunUsingTheInputsDirectly) {
    const SourceInfo a = source("/D/a.flac", 100, 44100, 2, 1000, true);
    const SourceInfo b = source("/D/b.flac", 200, 44100, 2, 3000, true);
    const DriveNeeds needs = estimate({a, b}, false, true, false);
    const qint64 cut_total = 1000 + 3000;
    // Inputs used directly have no extraction and no conversion term, and their file sizes of 1000
    // and 3000 take the place of PCM sizes. The re-encoding terms are added because the inputs are
    // FLAC, and they far outweigh the files: 26460000 bytes for the first.
    const qint64 temp = 2 * (whisper_bytes(100) + whisper_bytes(200)) + 1000 + 3000 + a.reencode_bytes() +
                        b.reencode_bytes() + cut_total;
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, temp);
    EXPECT_EQ(needs.at(QStringLiteral("D:")).raw_bytes, 2 * cut_total);
}

TEST(FreeSpaceTest, JoiningWithOneSourceIsARunOfOne) {
    const auto one = {source("/D/rec/lecture.mp4", 3600, 48000, 2)};
    // The combine flag has no effect on a single source: the figure is the one
    // TemporaryDriveComesBeforeTheOutputDrive expects for the same recording without it.
    EXPECT_EQ(estimate(one, false, true, false).at(QStringLiteral("C:")).raw_bytes, 1497600000);
}

TEST(FreeSpaceTest, MusicRunCountsEveryTrackTwice) {
    // Combine and gap filling are both set to show that a music run ignores them. The tracks take
    // 17.64 and 4.8 million bytes, counted twice, with no recognition audio and no conversion to a
    // common format.
    const DriveNeeds needs =
        estimate({source("/C/music/a.mp3", 100, 44100, 2), source("/C/music/b.mp3", 50, 48000, 1)}, true, true, true);
    const qint64 total = pcm16_bytes(100, 44100, 2) + pcm16_bytes(50, 48000, 1);
    ASSERT_EQ(needs.size(), 1u);
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, 2 * total);
    EXPECT_EQ(needs.at(QStringLiteral("C:")).probe_path, QStringLiteral("/C/Temp"));
}

TEST(FreeSpaceTest, NoSourcesNoNeedsNoShortfalls) {
    const DriveNeeds needs = estimate({}, false, false, false);
    EXPECT_TRUE(needs.empty());
    EXPECT_TRUE(find_shortfalls(needs, [](const QString&) { return qint64(0); }).empty());
}

TEST(FreeSpaceTest, DrivesWhoseFreeSpaceCannotBeReadAreLeftOut) {
    const DriveNeeds needs =
        estimate({source("/D/rec/a.mp4", 3600, 48000, 2), source("/E/rec/b.mp4", 3600, 48000, 2)}, false, false, false);
    // Records the paths asked for, which proves that a drive without an answer does not end the
    // loop: C: gives no value, D: throws, and E: is still asked and reported.
    QStringList asked;
    const auto shortfalls = find_shortfalls(needs, [&](const QString& probe) -> std::optional<qint64> {
        asked << probe;
        if (probe.startsWith(QStringLiteral("/C"))) return std::nullopt;
        if (probe.startsWith(QStringLiteral("/D"))) throw std::runtime_error("unreadable");
        return 0;
    });
    EXPECT_EQ(asked, (QStringList{QStringLiteral("/C/Temp"), QStringLiteral("/D/rec"), QStringLiteral("/E/rec")}));
    ASSERT_EQ(shortfalls.size(), 1u);
    EXPECT_EQ(shortfalls[0].drive, QStringLiteral("E:"));
    EXPECT_EQ(shortfalls[0].roles, roles({ROLE_OUTPUT}));
}

TEST(FreeSpaceTest, GigabyteFiguresTable) {
    // The figures in a Shortfall are shown as they stand, without a further tenth. A need of 1
    // byte is shown as 0.1 and 0.19 GB free as 0.1, so rounding does not hide a shortage.
    EXPECT_EQ(format_shortfalls({{QStringLiteral("C:"), 1, 0, roles({ROLE_OUTPUT})}}),
              QStringLiteral("C:ドライブ(出力先): 約0.1GB必要、空き0.0GB"));
    const qint64 point19 = static_cast<qint64>(0.19 * 1073741824);
    EXPECT_EQ(format_shortfalls({{QStringLiteral("C:"), 1073741824, point19, roles({ROLE_TEMP})}}),
              QStringLiteral("C:ドライブ(一時作業用): 約1.0GB必要、空き0.1GB"));
    // One byte over 1 GB already gives 1.1, and one byte under 2 GB gives 1.9.
    EXPECT_DOUBLE_EQ(detail::gb_up(1073741824 + 1), 1.1);
    EXPECT_DOUBLE_EQ(detail::gb_down(2 * 1073741824LL - 1), 1.9);
}

TEST(FreeSpaceTest, QuestionText) {
    // The roles are a set without an order of its own, so the text must fix the order itself:
    // temporary work is named before output although it is listed second here.
    const std::vector<Shortfall> s = {{QStringLiteral("C:"), 3168000000, 2600000000, roles({ROLE_OUTPUT, ROLE_TEMP})}};
    EXPECT_EQ(shortfall_question(s),
              QStringLiteral("空き容量が足りないおそれがあります。\n\n"
                             "C:ドライブ(一時作業用・出力先): 約3.0GB必要、空き2.4GB\n\n"
                             "必要量は目安です。途中で空きが無くなると、処理はエラーで止まります。\n"
                             "不要なファイルを消すか、別のドライブにあるファイルを選ぶと解消できます。\n\n"
                             "このまま続けますか？"));
}

// ---- Real drives and real files -------------------------------------------------------------

// The mount point as df reports it, for comparison.
QString df_target(const QString& path) {
    // The path is handed to sh as $0 instead of being pasted into the script, so spaces and quotes
    // in it need no escaping. tail drops the header line of df, and the result is sent to standard
    // error because error_text is what gets read back.
    const ProcessOutput out = detail::run_process({QStringLiteral("sh"), QStringLiteral("-c"),
                                                   QStringLiteral("df --output=target \"$0\" | tail -n 1 >&2"), path});
    return out.error_text.trimmed();
}

class SpaceOnDiskTest : public TempDirTest {};

TEST_F(SpaceOnDiskTest, DriveKeyIsTheMountPointOfWhereThePathReallyLies) {
    // "x" does not exist, so the key has to come from the folder that would hold it, as it must
    // for an output folder not yet created.
    EXPECT_EQ(drive_key(path(QStringLiteral("x"))), df_target(temp_.path()));
    if (!QFileInfo(QStringLiteral("/dev/shm")).isDir()) return;
    EXPECT_EQ(drive_key(QStringLiteral("/dev/shm")), df_target(QStringLiteral("/dev/shm")));
    // A link in the test folder that leads to another mount must give the key of the place it
    // leads to, not of the folder the link lies in.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/shm"), path(QStringLiteral("shm_link"))));
    EXPECT_EQ(drive_key(path(QStringLiteral("shm_link"))), df_target(QStringLiteral("/dev/shm")));
}

TEST_F(SpaceOnDiskTest, FreeBytesOfARealFolder) {
    const auto free = free_bytes_of(temp_.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0);
}

TEST_F(SpaceOnDiskTest, GatheringAJoinedRunOfTwoFormats) {
    const QString mono = path(QStringLiteral("a.wav"));
    const QString stereo = path(QStringLiteral("b.wav"));
    hakowake::test::make_audio(mono, QStringLiteral("sine=frequency=440"), 3, 44100, 1);
    hakowake::test::make_audio(stereo, QStringLiteral("sine=frequency=440"), 2, 48000, 2);

    const auto sources = gather_sources({mono, stereo}, true, true);
    ASSERT_TRUE(sources.has_value());
    ASSERT_EQ(sources->size(), 2u);
    const SourceInfo& a = (*sources)[0];
    const SourceInfo& b = (*sources)[1];
    EXPECT_NEAR(a.duration, 3.0, 0.05);
    EXPECT_NEAR(b.duration, 2.0, 0.05);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(b.sample_rate, 48000);
    EXPECT_EQ(b.channels, 2);
    EXPECT_EQ(a.file_size, QFileInfo(mono).size());
    EXPECT_TRUE(a.is_pcm_wav);
    // Different formats: a joined run cannot use them directly, although skipping was asked.
    EXPECT_FALSE(a.skip);
    EXPECT_FALSE(b.skip);

    // The made-up temporary folder keeps "C:" free of output needs: the real files lie under
    // another first component and get a key of their own.
    const DriveNeeds needs =
        estimate_main_needs(*sources, false, true, false, false, QStringLiteral("/C/Temp"), key_by_first_component);
    // The measured durations are used here, since a file may differ slightly from the 3 and 2
    // seconds asked for. The mono input alone needs converting, and cut_total counts twice below:
    // for the joined recording and for the chapter cuts.
    const qint64 cut_total = pcm16_bytes(a.duration, 48000, 2) + b.pcm16();
    EXPECT_EQ(needs.at(QStringLiteral("C:")).raw_bytes, 2 * (whisper_bytes(a.duration) + whisper_bytes(b.duration)) +
                                                            a.pcm16() + b.pcm16() + pcm16_bytes(a.duration, 48000, 2) +
                                                            2 * cut_total);
}

TEST_F(SpaceOnDiskTest, SkippingDecisionsTable) {
    const QString mp3a = path(QStringLiteral("a.mp3"));
    const QString mp3b = path(QStringLiteral("b.MP3"));
    const QString mp4 = path(QStringLiteral("c.mp4"));
    // The container is named explicitly, so the content of b.MP3 does not depend on how ffmpeg
    // reads its upper-case extension.
    for (const QString& f : {mp3a, mp3b})
        hakowake::test::make_audio(f, QStringLiteral("sine=frequency=440"), 1, 44100, 2,
                                   {QStringLiteral("-f"), QStringLiteral("mp3")});
    hakowake::test::make_audio(mp4, QStringLiteral("sine=frequency=440"), 1, 44100, 2);
    struct Case {
        QStringList files;
        bool combine, skip_requested;
        std::vector<bool> skips;
    };
    // Skipping has to be requested and possible. The MP4 is not used directly even on its own, and
    // in a joined run it also keeps the MP3 from being used directly.
    const Case cases[] = {
        {{mp3a, mp3b}, true, true, {true, true}},  // same extension in lower case, same format
        {{mp3a, mp3b}, true, false, {false, false}},
        {{mp3a, mp4}, true, true, {false, false}},  // all or none
        {{mp3a, mp4}, false, true, {true, false}},  // each on its own
    };
    for (const Case& c : cases) {
        const auto sources = gather_sources(c.files, c.combine, c.skip_requested);
        ASSERT_TRUE(sources.has_value());
        for (std::size_t i = 0; i < c.skips.size(); ++i) EXPECT_EQ((*sources)[i].skip, c.skips[i]) << i;
    }
    // A directly used MP3 is counted at its size on disk, far below the PCM size of the same
    // second.
    EXPECT_EQ((*gather_sources({mp3a}, false, true))[0].cut_bytes(), QFileInfo(mp3a).size());
}

TEST_F(SpaceOnDiskTest, CheckFindsAShortfallOnTheRealDrives) {
    const QString a = path(QStringLiteral("a.wav"));
    const QString b = path(QStringLiteral("b.wav"));
    hakowake::test::make_audio(a, QStringLiteral("sine=frequency=440"), 2, 44100, 1);
    hakowake::test::make_audio(b, QStringLiteral("sine=frequency=440"), 2, 48000, 2);
    // With nothing free, whichever drives the run needs must be reported. The roles are gathered
    // over the drives below, because temporary and output folders may share a drive on one machine
    // and not on another.
    const auto shortfalls =
        check_free_space({a, b}, false, true, false, false, false, [](const QString&) { return qint64(0); });
    ASSERT_FALSE(shortfalls.empty());
    QSet<QString> all_roles;
    for (const Shortfall& s : shortfalls) all_roles += s.roles;
    EXPECT_EQ(all_roles, roles({ROLE_TEMP, ROLE_OUTPUT}));
    // The same call with the real free space expects no shortfall. This needs a machine with at
    // least a few megabytes free on the drives concerned.
    EXPECT_TRUE(check_free_space({a, b}, false, true, false, false, false, free_bytes_of).empty());
}

TEST_F(SpaceOnDiskTest, AnUnreadableInputMakesTheCheckSilent) {
    const QString good = path(QStringLiteral("a.wav"));
    hakowake::test::make_audio(good, QStringLiteral("sine=frequency=440"), 1, 44100, 1);
    QFile bad(path(QStringLiteral("bad.mp3")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("this is not audio");
    bad.close();
    const FreeBytesFunction nothing_free = [](const QString&) { return qint64(0); };
    // The readable file alone does give a shortfall, so the empty results that follow come from
    // the unreadable or missing input and not from a need of zero.
    EXPECT_FALSE(check_free_space({good}, false, false, false, false, false, nothing_free).empty());
    EXPECT_TRUE(check_free_space({good, bad.fileName()}, false, false, false, false, false, nothing_free).empty());
    EXPECT_TRUE(check_free_space({path(QStringLiteral("missing.wav"))}, false, false, false, false, false, nothing_free)
                    .empty());
}

// ---- Stale temporary folders ----------------------------------------------------------------

TEST(SweepChoiceTest, NamesTable) {
    // A name must be a known prefix followed by exactly eight lower-case ASCII letters, digits or
    // underscores. "tsuzuri_music_abc" fails under both prefixes that fit it: "abc" is too short,
    // and "music_abc" has nine characters. The row ending in a line break guards against a pattern
    // whose end mark would accept one.
    const std::pair<const char*, bool> cases[] = {
        {"tsuzuri_ab12cd_9", true},   {"tsuzuri_music_k3j9x0a1", true}, {"kasane_0a1b2c3d", true},
        {"tsuzuri_ABCDEFGH", false},  {"tsuzuri_abc", false},           {"tsuzuri_abcdefghi", false},
        {"other_abcdefgh", false},    {"tsuzuri_music_abc", false},     {"tsuzuri_abcdefgh\n", false},
        {"xtsuzuri_abcdefgh", false}, {"tsuzuri_abcd.fgh", false},      {"tsuzuri_music_", false},
        {"Tsuzuri_abcdefgh", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(is_app_temp_dir_name(QString::fromUtf8(name)), expected) << name;
    for (const QString& prefix : TEMP_DIR_PREFIXES) {
        EXPECT_TRUE(is_app_temp_dir_name(prefix + QStringLiteral("a0_b1c2d"))) << prefix.toStdString();
        EXPECT_FALSE(is_app_temp_dir_name(prefix + QStringLiteral("a0_b1c2"))) << prefix.toStdString();
    }
    // The list is pinned with its order: "tsuzuri_music_" stands before "tsuzuri_", which is also
    // the beginning of such names.
    EXPECT_EQ(TEMP_DIR_PREFIXES,
              (QStringList{QStringLiteral("tsuzuri_music_"), QStringLiteral("tsuzuri_"), QStringLiteral("kasane_")}));
    EXPECT_TRUE(is_app_temp_dir_name(QStringLiteral("kasane_") + QString(8, u'_')));
    EXPECT_FALSE(is_app_temp_dir_name(QStringLiteral("kasane_") + QString(9, u'_')));
    EXPECT_FALSE(is_app_temp_dir_name(QStringLiteral("tsuzuri_abcdefgé")));
}

TEST(SweepChoiceTest, SelectionTable) {
    // A fixed clock keeps the table independent of the time of the run, and a value of this size
    // still leaves a double precise enough to tell 172800 from 172800.001.
    const double now = 1'000'000'000.0;
    // The fields are the name, whether it is a folder, whether it is a link, and the newest time
    // found inside. An entry is chosen when it passes each of the four tests; the result keeps the
    // order of the entries.
    const std::vector<TempEntry> entries = {
        {QStringLiteral("tsuzuri_aaaaaaaa"), true, false, now - 172800},      // exactly 48 h: stays
        {QStringLiteral("tsuzuri_bbbbbbbb"), true, false, now - 172800.001},  // removed
        {QStringLiteral("tsuzuri_cccccccc"), true, false, now + 5000},        // in the future: stays
        {QStringLiteral("tsuzuri_dddddddd"), true, false, std::nullopt},      // unknown: stays
        {QStringLiteral("tsuzuri_eeeeeeee"), false, true, now - 1e6},         // link: stays
        {QStringLiteral("tsuzuri_ffffffff"), true, true, now - 1e6},          // junction: stays
        {QStringLiteral("tsuzuri_gggggggg"), false, false, now - 1e6},        // file: stays
        {QStringLiteral("other_hhhhhhhh"), true, false, now - 1e6},           // other naming: stays
        {QStringLiteral("kasane_iiiiiiii"), true, false, now - 1e6},          // removed
    };
    EXPECT_EQ(select_stale_temp_dirs(entries, now),
              (QStringList{QStringLiteral("tsuzuri_bbbbbbbb"), QStringLiteral("kasane_iiiiiiii")}));
    // The default limit is 48 hours. With 1e7 seconds instead, the entries aged 1e6 seconds are no
    // longer old enough.
    EXPECT_EQ(select_stale_temp_dirs(entries, now, 1e7), QStringList{});
}

class SweepTest : public TempDirTest {
protected:
    // Whole seconds, read once for a test, so that a time written to a file and read back can be
    // compared for equality.
    double now_ = std::floor(static_cast<double>(QDateTime::currentSecsSinceEpoch()));

    // Sets access and modification time of the name itself: AT_SYMLINK_NOFOLLOW makes a link take
    // the time instead of its target. The time is split with floor, so a time ending in .5 becomes
    // the whole second below it and 500000000 ns.
    static void set_time(const QString& p, double seconds) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(seconds));
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
            << p.toStdString();
    }

    // Every name in the tree, links included and not followed, gets the time; children first.
    static void age_tree(const QString& root, double seconds) {
        const QFileInfo info(root);
        // isDir() follows links and is true for a link to a folder. Without the second test the
        // recursion would leave the tree and age the folder outside, which the link tests need
        // untouched.
        if (info.isDir() && !info.isSymLink()) {
            for (const QFileInfo& child :
                 QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                age_tree(child.filePath(), seconds);
        }
        set_time(root, seconds);
    }

    // Builds a folder with a subfolder and one small file under "temp/", the root that the sweeps
    // are given. Creating them stamps the current time, so a caller ages the tree afterwards, and
    // after adding links to it.
    QString make_tree(const QString& name) {
        QString root = path(QStringLiteral("temp/") + name);
        QDir().mkpath(root + QStringLiteral("/sub"));
        QFile f(root + QStringLiteral("/sub/full.wav"));
        f.open(QIODevice::WriteOnly);
        f.write("pcm");
        return root;
    }

    bool there(const QString& p) const {
        // exists() looks at a link's target and is false for a dangling link; isSymLink() makes
        // such a name count as still there.
        const QFileInfo info(p);
        return info.exists() || info.isSymLink();
    }
};

TEST_F(SweepTest, NewestTimeLooksAtEverythingWithoutFollowingLinks) {
    const QString root = make_tree(QStringLiteral("tsuzuri_aaaaaaaa"));
    const QString outside = path(QStringLiteral("outside"));
    QDir().mkpath(outside);
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/sub/link")));
    // The link is made before the ageing, because adding a name to "sub" gives that folder a new
    // modification time. From here the newest time is raised step by step: first by the link
    // itself, then by the file.
    age_tree(root, now_ - 100000);
    set_time(outside, now_);  // what the link points to does not count
    EXPECT_EQ(newest_mtime(root), now_ - 100000);
    set_time(root + QStringLiteral("/sub/link"), now_ - 50);  // the link's own time does
    EXPECT_EQ(newest_mtime(root), now_ - 50);
    // The half second shows that fractions of a second are kept and not cut to whole seconds.
    set_time(root + QStringLiteral("/sub/full.wav"), now_ - 10.5);
    EXPECT_EQ(newest_mtime(root), now_ - 10.5);
    EXPECT_FALSE(newest_mtime(path(QStringLiteral("temp/nothing"))).has_value());
}

TEST_F(SweepTest, SweepRemovesOnlyStaleFoldersOfItsOwnNaming) {
    const double hour = 3600;
    const QString old_one = make_tree(QStringLiteral("tsuzuri_ab12cd_9"));
    age_tree(old_one, now_ - 49 * hour);
    const QString touched = make_tree(QStringLiteral("tsuzuri_music_k3j9x0a1"));
    age_tree(touched, now_ - 72 * hour);
    set_time(touched + QStringLiteral("/sub/full.wav"), now_ - 47 * hour);  // the folder is older, its file not
    const QString companion = make_tree(QStringLiteral("kasane_0a1b2c3d"));
    age_tree(companion, now_ - 100 * hour);

    QStringList untouched;
    // These are older than the ones removed first, so the name is the one thing that keeps them:
    // upper case, three characters, nine characters, and an unknown prefix.
    for (const char* name : {"tsuzuri_ABCDEFGH", "tsuzuri_abc", "tsuzuri_abcdefghi", "other_abcdefgh"}) {
        untouched << make_tree(QString::fromUtf8(name));
        age_tree(untouched.back(), now_ - 100 * hour);
    }
    // A regular file of the naming, and a link of the naming to an old folder elsewhere.
    const QString file = path(QStringLiteral("temp/tsuzuri_filefile"));
    QFile(file).open(QIODevice::WriteOnly);
    set_time(file, now_ - 100 * hour);
    const QString target = path(QStringLiteral("target"));
    QDir().mkpath(target + QStringLiteral("/keep"));
    // The target is as old as the stale folders, so a sweep that followed the link would find it
    // old enough to remove.
    age_tree(target, now_ - 100 * hour);
    const QString link = path(QStringLiteral("temp/tsuzuri_linklink"));
    ASSERT_TRUE(QFile::link(target, link));
    set_time(link, now_ - 100 * hour);
    // A stale folder holding a link out: the link goes, what it points to stays.
    const QString with_link = make_tree(QStringLiteral("tsuzuri_wlinkwli"));
    ASSERT_TRUE(QFile::link(target, with_link + QStringLiteral("/sub/out")));
    // Ageing comes after the link is made; otherwise the new time of "sub" would make the whole
    // folder look recently used.
    age_tree(with_link, now_ - 100 * hour);

    const QStringList removed = sweep_stale_temp_dirs(path(QStringLiteral("temp")), now_);

    // Both lists are sorted before comparing, because the order in which a folder is listed is not
    // part of what is tested.
    QStringList expected{old_one, companion, with_link};
    QStringList got = removed;
    expected.sort();
    got.sort();
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(there(old_one));
    EXPECT_FALSE(there(companion));
    EXPECT_FALSE(there(with_link));
    EXPECT_TRUE(QFileInfo(touched + QStringLiteral("/sub/full.wav")).isFile());
    for (const QString& u : untouched)
        EXPECT_TRUE(QFileInfo(u + QStringLiteral("/sub/full.wav")).isFile()) << u.toStdString();
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/keep")).isDir());
}

TEST_F(SweepTest, ExactlyFortyEightHoursStays) {
    const QString root = make_tree(QStringLiteral("tsuzuri_edgeedge"));
    age_tree(root, now_ - 1000);
    // The clock is passed in, so the sweep is told that 48 hours have gone by since the tree's
    // newest time. The age has to exceed the limit: at exactly 172800 s the tree stays, and a
    // thousandth of a second more removes it. The first sweep must leave the tree for the second
    // to find.
    EXPECT_TRUE(sweep_stale_temp_dirs(path(QStringLiteral("temp")), now_ - 1000 + 172800).isEmpty());
    EXPECT_TRUE(there(root));
    EXPECT_EQ(sweep_stale_temp_dirs(path(QStringLiteral("temp")), now_ - 1000 + 172800.001), QStringList{root});
    EXPECT_FALSE(there(root));
}

TEST_F(SweepTest, OneFolderThatCannotGoDoesNotStopTheOthers) {
    QStringList stale;
    for (const char* name : {"tsuzuri_one_____", "tsuzuri_two_____", "tsuzuri_three___"}) {
        stale << make_tree(QString::fromUtf8(name));
        age_tree(stale.back(), now_ - 1e6);
    }
    // The removal of "two" fails as a locked file would make it fail; "three" even throws.
    const RemoveTreeFunction remove = [&](const QString& p) {
        if (p.endsWith(QStringLiteral("two_____"))) return false;
        if (p.endsWith(QStringLiteral("three___"))) throw std::runtime_error("locked");
        return remove_tree_no_follow(p);
    };
    // The result names the folders that really went, not those that were chosen for removal.
    EXPECT_EQ(sweep_stale_temp_dirs(path(QStringLiteral("temp")), now_, STALE_TEMP_SECONDS, remove),
              QStringList{stale[0]});
    EXPECT_FALSE(there(stale[0]));
    EXPECT_TRUE(there(stale[1]));
    EXPECT_TRUE(there(stale[2]));
}

TEST_F(SweepTest, MissingTemporaryRootGivesNothing) {
    EXPECT_TRUE(sweep_stale_temp_dirs(path(QStringLiteral("no such folder")), now_).isEmpty());
}

TEST_F(SweepTest, BackgroundSweepRemovesStaleFolders) {
    const QString root = make_tree(QStringLiteral("tsuzuri_bgbgbgbg"));
    age_tree(root, now_ - 3 * 86400);
    // This call takes no clock, so the tree is aged against the real time; three days leave a wide
    // margin over the 48 hours.
    const auto result = start_background_sweep(path(QStringLiteral("temp")));
    // The wait is bounded, so a sweep that hangs fails here instead of blocking in get().
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), QStringList{root});
    EXPECT_FALSE(there(root));
}

TEST_F(SweepTest, TreeRemovalStopsAtLinks) {
    // The removal itself does not look at the name; choosing by name is done by the sweep that
    // calls it.
    const QString root = make_tree(QStringLiteral("whatever"));
    const QString outside = path(QStringLiteral("outside"));
    QDir().mkpath(outside + QStringLiteral("/deep"));
    QFile(outside + QStringLiteral("/deep/precious.txt")).open(QIODevice::WriteOnly);
    QFile(outside + QStringLiteral("/file.txt")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/dir_link")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/file.txt"), root + QStringLiteral("/sub/file_link")));
    // "gone" is never created. A removal that tested the link with an existence check would pass
    // it over, and the folder around it could then not be removed.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("gone")), root + QStringLiteral("/sub/dangling")));
    // The three links, to a folder, to a file and to nothing, must themselves be deleted for the
    // tree to go, while the files they lead to are checked afterwards in their places.
    EXPECT_TRUE(remove_tree_no_follow(root));
    EXPECT_FALSE(there(root));
    EXPECT_TRUE(QFileInfo(outside + QStringLiteral("/deep/precious.txt")).isFile());
    EXPECT_TRUE(QFileInfo(outside + QStringLiteral("/file.txt")).isFile());
}

}  // namespace
