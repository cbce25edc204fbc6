// The music run end to end with the real ffmpeg: output folder and marker, names, packing onto
// CD folders, splitting at a silence, failures and cancellation leaving nothing half-made.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>
#include <thread>

#include "core/audio/audio_io.h"
#include "core/fs_util.h"
#include "core/runs/music_run.h"
#include "core/runs/output_folders.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// Runs process_music_files on audio made by the tests and judges it by what a user gets: the WAV
// files in each CD folder, the warnings, the reported lines or the exception. The fixture supplies
// the input folder and the recorder; tone() makes inputs, collector() and context_of() build the
// RunContext, and cd_listing() and leftovers() read the outcome back. The packing tests set a
// limit of 60 seconds per CD, so short tones are enough to fill several. The last test needs no
// audio: it checks the folder names that output_targets derives from paths.
class MusicRun : public TempDirTest {
protected:
    void SetUp() override {
        // A private system temporary folder, so leftovers of this test alone are counted.
        QDir().mkpath(path("systmp"));
        qputenv("TMPDIR", path("systmp").toUtf8());
    }
    void TearDown() override { qunsetenv("TMPDIR"); }

    QStringList leftovers() const { return test::entries_with_prefix(path("systmp"), "tsuzuri_music_"); }

    // The steady tone holds no silence, so a track over the limit cannot be cut at one. At 8 kHz
    // mono it is not CD audio either, so finished runs on such files carry a format warning.
    QString tone(const QString& rel, double seconds) {
        QString p = path(rel);
        QDir().mkpath(QFileInfo(p).absolutePath());
        test::make_audio(p, "sine=frequency=330", seconds, 8000, 1);
        return p;
    }

    test::ReportRecorder reports_;
    QStringList& lines_ = reports_.lines;
    RunContext collector() {
        RunContext context;
        context.report = [this](const RunReport& r) { reports_.callback()(report_line(r)); };
        return context;
    }
};

// An empty callback leaves report unset. The callback is moved into the context, but the cancel
// event stays the caller's and has to outlive the run.
RunContext context_of(ReportCallback report, const CancelEvent* cancel) {
    RunContext context;
    if (report) context.report = [report = std::move(report)](const RunReport& r) { report(report_line(r)); };
    context.cancel_event = cancel;
    return context;
}

// Hidden files are listed too, so a temporary file left on a CD breaks the comparison. The order
// is by name, in which CD10 would come before CD2.
QStringList cd_listing(const QString& out) {
    QStringList listing;
    for (const QString& cd : QDir(out).entryList({"CD*"}, QDir::Dirs, QDir::Name))
        for (const QString& f : QDir(QDir(out).filePath(cd)).entryList(QDir::Files | QDir::Hidden, QDir::Name))
            listing << cd + "/" + f;
    return listing;
}

// 30 + 40 s is over the limit of 60, so b opens CD2; 40 + 20 fills it exactly, which is allowed. a
// and b share a file name, so the later one gets _重複2.
TEST_F(MusicRun, PacksInOrderWithSameNamesAndMarker) {
    const QString a = tone("one/曲 'A'.mp3", 30);
    const QString b = tone("two/曲 'A'.mp3", 40);
    const QString c = tone("one/c.wav", 20);
    const MusicProcessResult r = process_music_files({a, b, c}, {.limit_seconds = 60.0}, collector());

    EXPECT_EQ(r.output_dir, path("one/CD詰め込み結果"));
    EXPECT_TRUE(is_marked(r.output_dir));
    EXPECT_EQ(cd_listing(r.output_dir), (QStringList{"CD1/01 曲 'A'.wav", "CD2/01 曲 'A'_重複2.wav", "CD2/02 c.wav"}));
    EXPECT_EQ(r.track_files.size(), 3);
    EXPECT_EQ(r.warnings, QStringList{"CD1・CD2 "
                                      "の音声は音楽CDの形式(44.1kHz・16ビット・ステレオ)"
                                      "ではありません。たいていの書き込みソフトは書き込むときに変換しますが、変換しない"
                                      "書き込みソフトでは書き込めません。"});  // 8 kHz mono tones
    ASSERT_FALSE(lines_.isEmpty());
    EXPECT_EQ(lines_.front(), "[経過 0秒] 3件の音声を取り出し中...");
    EXPECT_TRUE(lines_.back().endsWith("] 完了しました。"));
    EXPECT_NEAR(get_wav_duration(r.output_dir + "/CD2/01 曲 'A'_重複2.wav"), 40.0, 0.05);
    EXPECT_TRUE(leftovers().isEmpty());
}

// By the names alone the order would be 10 finale, 2 intro, apple, zebra; the prefix counts
// positions in the input list instead.
TEST_F(MusicRun, PositionPrefixKeepsTheOrderOnTheDisc) {
    QStringList files;
    for (const char* name : {"2 intro.mp3", "zebra.mp3", "apple.mp3", "10 finale.mp3"})
        files << tone(QString::fromUtf8(name), 1);
    const MusicProcessResult r = process_music_files(files, {.limit_seconds = 60.0});
    // Listed in name order, which is the order a burning program takes.
    EXPECT_EQ(cd_listing(r.output_dir),
              (QStringList{"CD1/01 2 intro.wav", "CD1/02 zebra.wav", "CD1/03 apple.wav", "CD1/04 10 finale.wav"}));
}

TEST_F(MusicRun, ShortTracksAndFormatsOtherThanCdAudioAreWarned) {
    const auto cd_audio = [&](const QString& name, double seconds) {
        test::make_audio(path(name), "sine", seconds, 44100, 2);
        return path(name);
    };
    const QString whole = cd_audio("whole.wav", 5);
    const QString brief = cd_audio("brief.wav", 3);
    const QString longer = tone("long.mp3", 62);  // 8 kHz mono; its rest after the cut lasts 2 s
    // In the given order whole and brief share CD1, and the 60 s and 2 s parts of the long track
    // go to CD2 and CD3. Reordered, the 60 s part fills CD1 and the three short ones share CD2.
    // The 3 s and 2 s tracks are under the 4 second minimum in both rounds, the 5 s one is not.
    for (const bool reorder : {false, true}) {
        QDir(path("CD詰め込み結果")).removeRecursively();
        const MusicProcessResult r =
            process_music_files({whole, brief, longer}, {.reorder = reorder, .limit_seconds = 60.0});
        QStringList shorts;
        for (const QString& w : r.warnings)
            if (w.contains("秒しかありません")) shorts << w.section(' ', 0, 0);
        EXPECT_EQ(shorts, (QStringList{"brief", "long_続き"})) << reorder;
        EXPECT_TRUE(
            r.warnings.contains("brief は3.0秒しかありません。音楽CDの1曲は4秒以上と決まっているため、"
                                "書き込みソフトによっては受け付けないことがあります。"));
        // The CDs that hold the 8 kHz mono parts get the line; the CD of 44.1 kHz stereo only does not.
        const QStringList formats = r.warnings.filter("音楽CDの形式(44.1kHz・16ビット・ステレオ)ではありません");
        ASSERT_EQ(formats.size(), 1) << reorder;
        EXPECT_TRUE(formats[0].startsWith(reorder ? "CD1・CD2 の音声は" : "CD2・CD3 の音声は"))
            << formats[0].toStdString();
    }
}

// a takes 40 s of CD1; b (30) does not fit beside it, c (20) does. In the given order b and c
// would share CD2.
TEST_F(MusicRun, ReorderedUsesFewerCds) {
    const QString a = tone("a.wav", 40);
    const QString b = tone("b.wav", 30);
    const QString c = tone("c.wav", 20);
    const MusicProcessResult r = process_music_files({a, b, c}, {.reorder = true, .limit_seconds = 60.0});
    EXPECT_EQ(cd_listing(r.output_dir), (QStringList{"CD1/01 a.wav", "CD1/02 c.wav", "CD2/01 b.wav"}));
}

TEST_F(MusicRun, LongTrackIsCutAtSilenceAndContinued) {
    const QString longer = path("long.wav");
    // 100 s of tone with a 1 s silence centred at 50.5 s; the limit is 60 s.
    test::make_tone_with_gaps(longer, {{50, false}, {1, true}, {49, false}});
    const QString exact = tone("exact.wav", 60);
    const MusicProcessResult r = process_music_files({longer, exact}, {.limit_seconds = 60.0});
    EXPECT_EQ(cd_listing(r.output_dir), (QStringList{"CD1/01 long.wav", "CD2/01 long_続き.wav", "CD3/01 exact.wav"}));
    EXPECT_NEAR(get_wav_duration(r.output_dir + "/CD1/01 long.wav"), 50.5, 0.1);
    EXPECT_NEAR(get_wav_duration(r.output_dir + "/CD2/01 long_続き.wav"), 49.5, 0.1);
    ASSERT_EQ(r.warnings.size(), 1);  // only the line on the 8 kHz mono format
    EXPECT_TRUE(r.warnings[0].startsWith("CD1・CD2・CD3 の音声は音楽CDの形式"));
}

// 130 s without silence is cut at 60 and 120, which leaves 10 s for the third CD. Each forced cut
// has its warning, which names the extracted tone.wav rather than the input tone.mp3.
TEST_F(MusicRun, MechanicalCutWarnsWithTheTemporaryName) {
    const QString t = tone("tone.mp3", 130);
    const MusicProcessResult r = process_music_files({t}, {.limit_seconds = 60.0});
    EXPECT_EQ(cd_listing(r.output_dir),
              (QStringList{"CD1/01 tone.wav", "CD2/01 tone_続き.wav", "CD3/01 tone_続き2.wav"}));
    ASSERT_EQ(r.warnings.size(), 3);  // two cuts and the format line
    EXPECT_TRUE(r.warnings[0].startsWith("tone.wav の分割位置付近に無音区間が見つからず、1分0秒地点で"));
}

// The limit on a file name counts bytes, and each kana here takes 3. "01 ", 83 kana and ".wav"
// make 3 + 249 + 4 = 256, one over 255, so one kana goes: 253. With _続き (7 bytes) 241 bytes
// remain, room for 80 kana: 254.
TEST_F(MusicRun, LongNameIsShortenedToFitKeepingPrefixContinuationAndExtension) {
    const QString stem(83, u'あ');                  // 249 bytes
    const QString input = tone(stem + ".mp3", 70);  // a legal name of 253 bytes
    ASSERT_EQ(QFileInfo(input).fileName().toUtf8().size(), 253);
    const MusicProcessResult r = process_music_files({input}, {.limit_seconds = 60.0});

    const QString first = "01 " + QString(82, u'あ') + ".wav";        // 253 bytes
    const QString second = "01 " + QString(80, u'あ') + "_続き.wav";  // 254 bytes
    EXPECT_EQ(cd_listing(r.output_dir), (QStringList{"CD1/" + first, "CD2/" + second}));
    for (const QString& f : cd_listing(r.output_dir)) EXPECT_LE(QFileInfo(f).fileName().toUtf8().size(), 255);
    EXPECT_NEAR(get_wav_duration(r.output_dir + "/CD2/" + second), 10.0, 0.1);
    EXPECT_TRUE(r.warnings.contains(shortened_name_warning("01 " + stem + ".wav", first)));
    EXPECT_TRUE(r.warnings.contains(shortened_name_warning("01 " + stem + "_続き.wav", second)));
    EXPECT_TRUE(leftovers().isEmpty());
}

// The folder exists before the run and holds a file of the user's, so it stays unmarked, unlike
// one made by the run.
TEST_F(MusicRun, UserFolderGetsNoMarkerButIsWritten) {
    const QString a = tone("a.wav", 5);
    QDir().mkpath(path("CD詰め込み結果"));
    QFile own(path("CD詰め込み結果/memo.txt"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.write("mine");
    own.close();
    const MusicProcessResult r = process_music_files({a}, {.limit_seconds = 60.0});
    EXPECT_FALSE(is_marked(r.output_dir));
    EXPECT_TRUE(QFileInfo::exists(r.output_dir + "/CD1/01 a.wav"));
    EXPECT_TRUE(QFileInfo::exists(r.output_dir + "/memo.txt"));
}

TEST_F(MusicRun, FolderHeldByAnotherRunIsRefusedAtOnceAndFreedAfterARun) {
    const QString a = tone("a.wav", 5);
    const QString out = path("CD詰め込み結果");
    ASSERT_TRUE(QDir().mkpath(out));
    // Plays the part of the other run: a lock held within this same process is enough for a
    // refusal.
    platform::FolderLock other = try_lock_folder(out);
    ASSERT_TRUE(other.held());
    try {
        process_music_files({a}, {.limit_seconds = 60.0});
        ADD_FAILURE() << "not refused";
    } catch (const OperationFailure& e) {
        EXPECT_EQ(e.message(), "出力先フォルダ「" + out +
                                   "」は別の処理で使用中です。その処理が終わってから、もう一度実行してください。");
    }
    EXPECT_TRUE(QDir(out).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(leftovers().isEmpty());
    other.release();
    process_music_files({a}, {.limit_seconds = 60.0});
    EXPECT_TRUE(QFileInfo::exists(out + "/CD1/01 a.wav"));
    EXPECT_TRUE(try_lock_folder(out).held());  // the run let go of it
}

TEST_F(MusicRun, EmptyListFailsBeforeAnythingIsMade) {
    try {
        process_music_files({});
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_EQ(e.message(), "処理する音声ファイルが選択されていません。");
    }
}

TEST_F(MusicRun, UnreadableFileFailsAfterTheOthersAndLeavesNoTemporaryFolder) {
    const QString good = tone("good.wav", 5);
    QFile bad(path("bad.mp3"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("this is not audio");
    bad.close();
    try {
        // The good file comes first, so its extraction can succeed and still must not reach the
        // output folder. The first line of the message names the input, the second shows the
        // ffmpeg call.
        process_music_files({good, bad.fileName()}, {.limit_seconds = 60.0});
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().startsWith("音声や動画のファイルとして読めません")) << e.message().toStdString();
        EXPECT_TRUE(e.message().section('\n', 0, 0).endsWith(bad.fileName()));
        EXPECT_TRUE(e.message().section('\n', 1, 1).startsWith("ffmpeg failed (args=['-i', '"));
    }
    EXPECT_TRUE(leftovers().isEmpty());
    // Nothing was written into the output folder: it is gone again rather than left looking empty.
    EXPECT_FALSE(QFileInfo::exists(path("CD詰め込み結果")));
}

TEST_F(MusicRun, CancelDuringExtractionKillsTheChildAndCleansUp) {
    // A named pipe nobody writes to: ffmpeg waits on it until it is killed.
    const QString fifo = path("stuck.mp3");
    ASSERT_EQ(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
    const QString good = tone("good.wav", 5);
    CancelEvent cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel.set();
    });
    // Returning at all shows that the wait on the child was broken off, since the pipe never
    // delivers anything.
    EXPECT_THROW(process_music_files({good, fifo}, {.limit_seconds = 60.0}, context_of({}, &cancel)), ProcessCancelled);
    canceller.join();
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(MusicRun, CancelBeforeCuttingKeepsFinishedCdsAndNoTemporaryFiles) {
    const QString whole = tone("a.wav", 50);
    const QString longer = tone("b.wav", 130);
    CancelEvent cancel;
    // Cancelling from the report of the packing step hits the moment between extraction and
    // cutting without any sleep.
    const ReportCallback cancel_when_packing = [&](const QString& line) {
        if (line.endsWith("CDへの割り振りを計算中...")) cancel.set();
    };
    EXPECT_THROW(
        process_music_files({whole, longer}, {.limit_seconds = 60.0}, context_of(cancel_when_packing, &cancel)),
        ProcessCancelled);
    EXPECT_TRUE(leftovers().isEmpty());
    for (const QString& f : cd_listing(path("CD詰め込み結果"))) EXPECT_FALSE(f.contains("/.tmp_")) << f.toStdString();
}

// Works on path strings alone, so the files need not exist. As the expectations show, the first
// flag asks for the music folder and the second for one joined run; with neither, each input has
// its own folder beside it.
TEST(OutputTargets, KindsOfRun) {
    const QStringList two{"/r/a.mp4", "/s/b.mp4"};
    EXPECT_EQ(output_targets(two, true, false).front().output_dir, "/r/CD詰め込み結果");
    const auto combined = output_targets(two, false, true);
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(combined[0].output_dir, "/r/a_連結");
    EXPECT_EQ(combined[0].inputs, two);
    // A single input is not joined to anything, so no _連結 is added; only the last extension is
    // dropped.
    EXPECT_EQ(output_targets({"/r/lecture.x.mp4"}, false, true).front().output_dir, "/r/lecture.x");
    // A joined run of a long name: its folder name is shortened to fit, "_連結" kept.
    const QString stem(83, u'講');  // 249 bytes; with "_連結" 256
    // One character less fits: 246 + 7 = 253 bytes.
    EXPECT_EQ(output_targets({"/r/" + stem + ".mp4", "/r/b.mp4"}, false, true).front().output_dir,
              "/r/" + QString(82, u'講') + "_連結");
    const auto each = output_targets(two, false, false);
    ASSERT_EQ(each.size(), 2u);
    EXPECT_EQ(each[1].output_dir, "/s/b");
    EXPECT_EQ(each[1].inputs, QStringList{"/s/b.mp4"});
}

}  // namespace
