// The reading runs with the real ffmpeg and a recogniser that hands back a prepared transcript:
// stage order, progress lines on a fake clock, warnings in order, naming, the two editions, the
// next-CD pointer, skip_reencode, joining, transcript reuse, and what cancellation and failures leave.
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <mutex>

#include "core/audio/audio_io.h"
#include "core/cd_pack.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runs/chapter_pipeline.h"
#include "core/runs/recording_runs.h"
#include "core/runs/table_of_contents.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// A transcript with one segment (and one word) per (time, text).
Transcript spoken(double duration, const std::vector<std::pair<double, QString>>& words) {
    Transcript t;
    t.duration = duration;
    for (const auto& [time, text] : words) t.segments.push_back({time, time + 1.0, text, {{time, time + 1.0, text}}});
    return t;
}

// Everything below the output folder, hidden files included, as relative paths.
QStringList tree(const QString& root) {
    QStringList found;
    const QDir base(root);
    const std::function<void(const QString&)> walk = [&](const QString& dir) {
        for (const QFileInfo& e :
             QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
            found << base.relativeFilePath(e.filePath());
            if (e.isDir()) walk(e.filePath());
        }
    };
    walk(root);
    return found;
}

class ReadingRun : public TempDirTest {
protected:
    void SetUp() override { QDir().mkpath(path("systmp")); }

    // The run's context: report lines and their texts collected, a fake clock, the private
    // temporary root.
    RunContext context(const CancelEvent* cancel = nullptr) {
        RunContext c;
        c.report = [this](const RunReport& r) {
            std::lock_guard lock(mutex_);
            lines_ << report_line(r);
            texts_ << r.text;
        };
        c.cancel_event = cancel;
        c.clock = [this] { return now_.load(); };
        c.temp_root = path("systmp");
        return c;
    }
    QStringList lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The reports' texts, without the time.
    QStringList messages() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    QStringList leftovers() const { return test::entries_with_prefix(path("systmp"), "tsuzuri_"); }

    // A recogniser that returns `t` and records what it was asked.
    Recognizer fake(const Transcript& t, const std::function<void(const TranscribeProgress&)>& during = {}) {
        return [this, t, during](const QString& wav, const QString&, const TranscribeProgress& progress,
                                 const CancelEvent*, const ReportCallback&,
                                 const std::variant<bool, platform::SpeedQuery>&) {
            recognised_wav_ = wav;
            recognised_duration_ = get_wav_duration(wav);
            if (during) during(progress);
            return t;
        };
    }

    std::mutex mutex_;
    QStringList lines_;
    QStringList texts_;
    std::atomic<double> now_{100.0};
    QString recognised_wav_;
    double recognised_duration_ = 0.0;
};

TEST(ReadingRunParts, ZeroPadWidthTable) {
    EXPECT_EQ(detail::zero_pad_width({}), 1);
    EXPECT_EQ(detail::zero_pad_width({1, 2, 9}), 1);
    EXPECT_EQ(detail::zero_pad_width({0, 1, 12}), 2);
    EXPECT_EQ(detail::zero_pad_width({100, 3}), 3);
}

// Steps carry their percentage; the estimate waits for ten seconds and two percent of measured
// work, measured from the first step (the model's loading before it does not count).
TEST(ReadingRunParts, RecognitionProgressSteps) {
    double now = 50.0;
    QStringList shown;
    const auto collect = [&](const Progress& step) {
        shown << QStringLiteral("%1|%2").arg(step.text).arg(step.percent);
    };
    RecognitionProgress progress(collect, [&] { return now; });
    progress(10, 0);  // no total: nothing
    progress(3, 100);
    now += 5;
    progress(10, 100);  // five seconds measured: no estimate yet
    now += 7;
    progress(20, 100);    // 17 % in 12 s: 80 % to go take 56 s
    progress(20.9, 100);  // the same percentage again: nothing
    now += 40;
    progress(150, 100);
    EXPECT_EQ(shown,
              (QStringList{"音声を聞き取り中... 3%|3", "音声を聞き取り中... 10%|10",
                           "音声を聞き取り中... 20%(残り目安 56秒)|20", "音声を聞き取り中... 100%(残り目安 0秒)|100"}));

    // A minute of work that moved one percent gives no estimate either.
    shown.clear();
    RecognitionProgress slow(collect, [&] { return now; });
    slow(0, 1000);
    now += 60;
    slow(15, 1000);
    EXPECT_EQ(shown, (QStringList{"音声を聞き取り中... 0%|0", "音声を聞き取り中... 1%|1"}));
}

TEST(ReadingRunParts, TableOfContentsText) {
    const QString text = table_of_contents_text(
        "講演", 3725,
        {{"通常版", "", {{1, "01.wav", 70, 0}, {1, "02.wav", 50.5, 68}, {2, "02_続き.wav", 3600, 3725}}}});
    EXPECT_EQ(text,
              "目次: 講演\r\n録音の長さ: 1時間2分5秒\r\n"
              "各ファイルの「録音の位置」は、元の録音の中でその内容が始まる位置(時:分:秒)です。\r\n\r\n"
              "■ 通常版\r\nCD1 フォルダ(合計 2分0秒)\r\n  01.wav  長さ 1分10秒  録音の位置 0:00:00\r\n"
              "  02.wav  長さ 50秒  録音の位置 0:01:08\r\nCD2 フォルダ(合計 1時間0分0秒)\r\n"
              "  02_続き.wav  長さ 1時間0分0秒  録音の位置 1:02:05\r\n");
}

// Stage order, progress on the fake clock, warnings in order, both editions and the pointers.
TEST_F(ReadingRun, StagesWarningsAndEditionsInOrder) {
    const QString input = path("朗読 'テスト' \"1\".wav");
    test::make_audio(input, "sine=frequency=300", 50, 22050, 2);
    ReadingOptions options;
    options.cd_fill_mode = true;
    // Room for the chapter files and, on every CD but the last, the spoken pointer (about 4.4 s).
    options.cd_limit_seconds = 32;
    options.fill_waste_threshold = 3;
    options.recognizer =
        fake(spoken(50, {{0.5, "第1章"}, {10, "第三章"}, {20, "第5章"}}), [this](const TranscribeProgress& progress) {
            progress(0, 50);
            now_ = now_ + 10;
            progress(25, 50);
            progress(25.2, 50);
            now_ = now_ + 3715;
            progress(50, 50);
        });
    const ProcessResult r = process_video(input, options, context());

    const QString out = path("朗読 'テスト' \"1\"");
    EXPECT_EQ(r.output_dir, out);
    EXPECT_EQ(r.chapter_files, (QStringList{out + "/1.wav", out + "/3.wav", out + "/5.wav"}));
    EXPECT_FALSE(r.needs_review);
    EXPECT_EQ(r.cd_fill_output_dir, out + "/すきま埋め版");
    EXPECT_NEAR(recognised_duration_, 50.0, 0.01);
    EXPECT_EQ(QFileInfo(recognised_wav_).fileName(), "whisper.wav");

    EXPECT_EQ(messages(), (QStringList{
                              "音声を取り出し中...",
                              "音声を聞き取り中(内容によっては数分〜数十分かかります)...",
                              "音声を聞き取り中... 0%",
                              "音声を聞き取り中... 50%(残り目安 10秒)",
                              "音声を聞き取り中... 100%(残り目安 0秒)",
                              "章の区切りを探し中...",
                              "章の区切りが見つかりました(3章)",
                              "章ごとに音声を切り分け中...",
                              "CDへの割り振りを計算中...",
                              "CD1枚に収まらない章があるため、無音の切れ目で分割して次のCDへ続けます...",
                              "CDの入れ替え案内音声を追加中...",
                              "すきま埋め版: 無音の切れ目を探しながら詰め方を計算中...",
                              "すきま埋め版: 音声を切り分け中...",
                              "すきま埋め版: 次のCDをご案内する音声を追加中...",
                              "完了しました。",
                          }));
    EXPECT_TRUE(lines().front().startsWith("[経過 0秒] "));
    EXPECT_TRUE(lines().back().startsWith("[経過 1時間2分5秒] "));

    // The gaps first, each with where its heading may start, then the standard edition's mechanical cut, then the
    // gap-filling edition's; last, the one line for every CD folder of both editions, 22.05 kHz being no audio CD's
    // rate.
    ASSERT_EQ(r.warnings.size(), 7) << r.warnings.join("\n").toStdString();
    EXPECT_TRUE(r.warnings[0].startsWith("章番号に欠番があります: 1と3の間"));
    EXPECT_TRUE(r.warnings[1].startsWith("第1章と第3章の間には長い間(ま)がなく"));
    EXPECT_TRUE(r.warnings[2].startsWith("章番号に欠番があります: 3と5の間"));
    EXPECT_TRUE(r.warnings[3].startsWith("第3章と第5章の間には長い間(ま)がなく"));
    EXPECT_TRUE(r.warnings[4].startsWith("5.wav の分割位置付近に無音区間が見つからず、23秒地点で"));
    EXPECT_TRUE(r.warnings[5].startsWith("第5章のCD分割位置付近に無音区間が見つからず、23秒地点で"));
    EXPECT_EQ(r.warnings[6],
              "CD1・CD2・CD3・CD4・すきま埋め版/CD1・すきま埋め版/CD2・すきま埋め版/CD3 の音声は音楽CDの形式"
              "(44.1kHz・16ビット・ステレオ)ではありません。たいていの書き込みソフトは"
              "書き込むときに変換しますが、変換しない書き込みソフトでは書き込めません。");

    // The CDs are packed to the limit less the room for the spoken pointer (the longest it can be,
    // about 7 s) and a continuation's lead silence: 1 and 3 (12 s each) no longer share a CD.
    EXPECT_EQ(tree(out), (QStringList{".Hakowakeの出力フォルダ",
                                      "1.wav",
                                      "3.wav",
                                      "5.wav",
                                      "CD1",
                                      "CD1/1.wav",
                                      "CD2",
                                      "CD2/3.wav",
                                      "CD3",
                                      "CD3/5.wav",
                                      "CD4",
                                      "CD4/5_続き.wav",
                                      "すきま埋め版",
                                      "すきま埋め版/CD1",
                                      "すきま埋め版/CD1/1.wav",
                                      "すきま埋め版/CD1/3.wav",
                                      "すきま埋め版/CD2",
                                      "すきま埋め版/CD2/5.wav",
                                      "すきま埋め版/CD3",
                                      "すきま埋め版/CD3/5_続き.wav",
                                      "文字起こし.json",
                                      "目次.txt"}));
    // Chapter files: 2 s of lead silence before their range, at the recording's own rate and channels.
    EXPECT_NEAR(get_wav_duration(out + "/5.wav"), 32.0, 0.05);
    EXPECT_EQ(read_wav_info(out + "/5.wav").sample_rate, 22050);
    EXPECT_EQ(read_wav_info(out + "/5.wav").channels, 2);
    EXPECT_LT(test::max_volume_db(out + "/5.wav", 0.1, 1.8), -90.0);
    // The standard edition's first part is cut from the chapter file; the continuation gets its own
    // lead silence. Every CD but the last ends with the spoken pointer, and stays within the limit.
    EXPECT_GT(get_wav_duration(out + "/CD3/5.wav"), 23.0 + 1.0);
    EXPECT_LE(get_wav_duration(out + "/CD3/5.wav"), 32.0);
    EXPECT_NEAR(get_wav_duration(out + "/CD4/5_続き.wav"), 2.0 + (32.0 - 23.8), 0.1);
    EXPECT_GT(get_wav_duration(out + "/CD1/1.wav"), get_wav_duration(out + "/1.wav") + 1.0);
    EXPECT_NEAR(get_wav_duration(out + "/3.wav"), 12.0, 0.05);  // the top chapter file is left as it was
    // Gap-filling edition: every piece has its own lead; CD1 holds the whole chapters 1 and 3.
    EXPECT_EQ(test::read_file(out + "/すきま埋め版/CD1/1.wav"), test::read_file(out + "/1.wav"));
    EXPECT_NEAR(get_wav_duration(out + "/すきま埋め版/CD3/5_続き.wav"), 2.0 + (50.0 - 43.8), 0.1);

    // The documents: the transcript reads back; the table lists every file of both editions.
    EXPECT_EQ(read_transcript(out + "/文字起こし.json").segments.size(), 3u);
    const QString contents = QString::fromUtf8(test::read_file(out + "/目次.txt"));
    EXPECT_TRUE(contents.contains("CD4 フォルダ")) << contents.toStdString();
    // A file that ends with the spoken pointer is listed with its length after it.
    EXPECT_TRUE(contents.contains("  3.wav  長さ " + format_duration(get_wav_duration(out + "/CD2/3.wav")) +
                                  "  録音の位置 0:00:10"))
        << contents.toStdString();
    EXPECT_TRUE(contents.contains("  5_続き.wav  長さ " + format_duration(get_wav_duration(out + "/CD4/5_続き.wav")) +
                                  "  録音の位置 0:00:41"))
        << contents.toStdString();
    EXPECT_TRUE(contents.contains("すきま埋め版/CD3 フォルダ"));
    EXPECT_TRUE(contents.contains("  5_続き.wav  長さ 8秒  録音の位置 0:00:43")) << contents.toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
}

// Files shorter than 4 s on the discs, as finished (lead silence included), are named in both
// editions. CD audio gets no format line.
TEST_F(ReadingRun, ShortFilesAreNamedInBothEditions) {
    const QString input = path("short.wav");
    test::make_audio(input, "sine=frequency=300", 10, 44100, 2);
    ReadingOptions options;
    options.cd_fill_mode = true;
    options.recognizer = fake(spoken(10, {{0.5, "第1章"}, {9, "第2章"}}));
    const ProcessResult r = process_video(input, options, context());
    const QString out = path("short");
    const QString too_short =
        "しかありません。音楽CDの1曲は4秒以上と決まっているため、"
        "書き込みソフトによっては受け付けないことがあります。";
    ASSERT_EQ(r.warnings.size(), 2) << r.warnings.join("\n").toStdString();
    EXPECT_EQ(r.warnings[0], "CD1/2.wav は3.0秒" + too_short);
    EXPECT_EQ(r.warnings[1], "すきま埋め版/CD1/2.wav は3.0秒" + too_short);
    // The whole chapter in the gap-filling edition is the chapter file itself.
    EXPECT_EQ(test::read_file(out + "/すきま埋め版/CD1/1.wav"), test::read_file(out + "/1.wav"));
    EXPECT_TRUE(leftovers().isEmpty());
}

// Every CD folder of both editions holds at most the CD's limit as written: the lead silences, the
// spoken announcements and the next-CD pointer included.
TEST_F(ReadingRun, CdFoldersStayWithinTheLimitWithEverythingTheFilesAdd) {
    const QString input = path("many.wav");
    test::make_audio(input, "sine=frequency=300", 60, 44100, 2);
    std::vector<std::pair<double, QString>> markers;
    for (int n = 1; n <= 15; ++n) markers.emplace_back((n - 1) * 4.0, QString("第%1章").arg(n));
    {
        ReadingOptions options;
        options.cd_fill_mode = true;
        options.announce_chapters = true;
        options.cd_limit_seconds = 20;
        options.fill_waste_threshold = 3;
        options.recognizer = fake(spoken(60, markers));
        process_video(input, options, context());
        int folders = 0;
        for (const QString& edition : {path("many"), path("many/すきま埋め版")}) {
            for (const QString& cd : QDir(edition).entryList({"CD*"}, QDir::Dirs)) {
                double total = 0.0;
                for (const QString& f : QDir(edition + "/" + cd).entryList(QDir::Files))
                    total += get_audio_duration(edition + "/" + cd + "/" + f);
                EXPECT_LE(total, 20.0 + 0.05) << QString(edition + "/" + cd).toStdString();
                ++folders;
            }
        }
        EXPECT_GE(folders, 6);  // several CDs in each edition, so the pointers are there
    }
}

// No marker: one file "1", the review flag and the no-marker warning first.
TEST_F(ReadingRun, NoMarkerGivesOneFileAndReview) {
    const QString input = path("talk.mp3");
    test::make_audio(input, "sine=frequency=300", 6, 44100, 1, {"-c:a", "libmp3lame"});
    ReadingOptions options;
    options.recognizer = fake(spoken(6, {{1.0, "こんにちは"}}));
    const ProcessResult r = process_video(input, options, context());
    EXPECT_TRUE(r.needs_review);
    EXPECT_EQ(r.chapter_files, QStringList{path("talk/1.wav")});
    ASSERT_FALSE(r.warnings.isEmpty());
    EXPECT_TRUE(r.warnings.front().startsWith("合言葉が検出されませんでした。"));
    EXPECT_TRUE(QFileInfo::exists(path("talk/CD1/1.wav")));
}

// skip_reencode with an MP3: only the recognition WAV is extracted; every output file is MP3.
TEST_F(ReadingRun, SkipReencodeKeepsMp3) {
    const QString input = path("話.MP3");
    test::make_audio(input, "sine=frequency=300", 20, 44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k"});
    ReadingOptions options;
    options.skip_reencode = true;
    options.cd_fill_mode = true;
    options.recognizer = fake(spoken(20, {{0.5, "第1章"}, {8, "第2章"}}));
    const ProcessResult r = process_video(input, options, context());
    const QString out = path("話");
    EXPECT_EQ(tree(out), (QStringList{".Hakowakeの出力フォルダ", "1.mp3", "2.mp3", "CD1", "CD1/1.mp3", "CD1/2.mp3",
                                      "すきま埋め版", "すきま埋め版/CD1", "すきま埋め版/CD1/1.mp3",
                                      "すきま埋め版/CD1/2.mp3", "文字起こし.json", "目次.txt"}));
    EXPECT_EQ(probe_audio_format(out + "/CD1/2.mp3")->codec, "mp3");
    EXPECT_NEAR(get_audio_duration(out + "/2.mp3"), 14.0, 0.2);
}

// A joined run: chapters found across the joint continue their numbering; the saved transcript of
// the joined recording is reused, and one of another length is refused before anything is made.
TEST_F(ReadingRun, JoinedRunAndTranscriptReuse) {
    const QString a = path("part one.wav");
    const QString b = path("part two.flac");
    test::make_audio(a, "sine=frequency=300", 8, 16000, 1);
    test::make_audio(b, "sine=frequency=500", 7, 48000, 2, {"-c:a", "flac"});
    ReadingOptions options;
    options.recognizer = fake(spoken(15, {{0.5, "第1章"}, {5, "第2章"}, {10, "第3章"}}));
    const ProcessResult r = process_videos_combined({a, b}, options, context());
    const QString out = path("part one_連結");
    EXPECT_EQ(r.chapter_files, (QStringList{out + "/1.wav", out + "/2.wav", out + "/3.wav"}));
    EXPECT_NEAR(recognised_duration_, 15.0, 0.02);
    EXPECT_EQ(read_wav_info(out + "/3.wav").channels, 2);
    EXPECT_NEAR(get_wav_duration(out + "/3.wav"), 2.0 + 5.0, 0.05);
    EXPECT_TRUE(messages().contains("2件を順番に取り出し中: part one.wav → part two.flac"));

    // Reuse: the saved transcript, another template, no recognition.
    const QString saved = path("saved.json");
    ASSERT_TRUE(QFile::copy(out + "/文字起こし.json", saved));
    ReadingOptions reuse;
    reuse.transcript_path = saved;
    reuse.chapter_template = "第N章";
    reuse.recognizer = [](auto&&...) -> Transcript { throw std::logic_error("recognition must be skipped"); };
    QDir(out).removeRecursively();
    const ProcessResult again = process_videos_combined({a, b}, reuse, context());
    EXPECT_EQ(again.chapter_files.size(), 3);

    Transcript other = spoken(17.5, {{1, "第1章"}});
    write_transcript(other, saved);
    QDir(out).removeRecursively();
    try {
        process_videos_combined({a, b}, reuse, context());
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().contains("の長さ(17.5秒)が、録音の長さ(15.0秒)と1秒より大きく違います。"))
            << e.message().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(out));  // nothing was written: the folder is gone again
    EXPECT_TRUE(leftovers().isEmpty());
}

// A template without N said again within the repeat window counts once, as before, and the run says
// where, so that a person can check whether short chapters were merged.
TEST_F(ReadingRun, FixedPhraseRepeatsAreMergedWithAWarning) {
    const QString input = path("stories.wav");
    test::make_audio(input, "sine=frequency=300", 70, 44100, 2);
    ReadingOptions options;
    options.chapter_template = "次のお話";
    options.recognizer = fake(spoken(70, {{1, "次のお話"}, {12, "次のお話"}, {23, "次のお話"}, {60, "次のお話"}}));
    const ProcessResult r = process_video(input, options, context());
    EXPECT_EQ(r.chapter_files.size(), 2);
    ASSERT_EQ(r.warnings.size(), 1) << r.warnings.join("\n").toStdString();
    EXPECT_TRUE(
        r.warnings[0].startsWith("「次のお話」が、前の区切りから30秒以内に再び聞こえた箇所があります(12秒、23秒)。"))
        << r.warnings[0].toStdString();
}

// A numbering that starts again (a second book): the CD folders' name order is the disc order.
TEST_F(ReadingRun, RestartedNumberingKeepsDiscOrderInNameOrder) {
    const QString input = path("two books.wav");
    test::make_audio(input, "sine=frequency=300", 25, 44100, 2);
    ReadingOptions options;
    options.cd_fill_mode = true;
    options.recognizer = fake(spoken(25, {{0.5, "第1章"}, {5, "第2章"}, {10, "第3章"}, {15, "第1章"}, {20, "第2章"}}));
    process_video(input, options, context());
    const QStringList disc{"01 1.wav", "02 2.wav", "03 3.wav", "04 1_重複2.wav", "05 2_重複2.wav"};
    for (const QString& cd : {path("two books/CD1"), path("two books/すきま埋め版/CD1")})
        EXPECT_EQ(QDir(cd).entryList(QDir::Files, QDir::Name), disc) << cd.toStdString();
    const QString contents = QString::fromUtf8(test::read_file(path("two books/目次.txt")));
    EXPECT_TRUE(contents.contains("  04 1_重複2.wav  長さ 7秒  録音の位置 0:00:15")) << contents.toStdString();
}

// A joined run of a legal 253-byte name: its folder name would pass the limit with "_連結", so the
// name gives way before "_連結" and the run says so.
TEST_F(ReadingRun, JoinedRunOfALongNameShortensItsFolder) {
    const QString stem(83, u'講');  // 249 bytes
    const QString a = path(stem + ".wav");
    const QString b = path("b.wav");
    test::make_audio(a, "sine=frequency=300", 3, 16000, 1);
    test::make_audio(b, "sine=frequency=500", 3, 16000, 1);
    ReadingOptions options;
    options.recognizer = fake(spoken(6, {{0.5, "第1章"}, {3.5, "第2章"}}));
    const ProcessResult r = process_videos_combined({a, b}, options, context());
    const QString folder = QString(82, u'講') + "_連結";  // 252 bytes
    EXPECT_EQ(r.output_dir, path(folder));
    EXPECT_EQ(r.chapter_files, (QStringList{path(folder) + "/1.wav", path(folder) + "/2.wav"}));
    EXPECT_TRUE(r.warnings.contains(shortened_name_warning(stem + "_連結", folder)))
        << r.warnings.join('\n').toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
}

// Cancellation during recognition: only the marker stays; during the standard edition's continuation
// cut: the finished chapter files stay, no temporary file anywhere.
TEST_F(ReadingRun, CancelLeavesFinishedFilesOnly) {
    const QString input = path("cancel me.wav");
    test::make_audio(input, "sine=frequency=300", 30, 16000, 1);
    {
        CancelEvent cancel;
        ReadingOptions options;
        options.recognizer = fake(spoken(30, {{1, "第1章"}}), [&](const TranscribeProgress&) {
            cancel.set();
            throw ProcessCancelled();
        });
        EXPECT_THROW(process_video(input, options, context(&cancel)), ProcessCancelled);
        // Stopped before anything was written: no folder that would look empty.
        EXPECT_FALSE(QFileInfo::exists(path("cancel me")));
        EXPECT_TRUE(leftovers().isEmpty());
    }
    {
        QDir(path("cancel me")).removeRecursively();
        CancelEvent cancel;
        ReadingOptions options;
        options.cd_limit_seconds = 12;
        options.recognizer = fake(spoken(30, {{1, "第1章"}, {5, "第2章"}}));
        RunContext c = context(&cancel);
        c.report = [&, report = c.report](const RunReport& r) {
            report(r);
            if (r.text.contains("無音の切れ目で分割して")) cancel.set();
        };
        EXPECT_THROW(process_video(input, options, c), ProcessCancelled);
        const QStringList left = tree(path("cancel me"));
        EXPECT_TRUE(left.contains("1.wav") && left.contains("2.wav")) << left.join(" ").toStdString();
        for (const QString& f : left) EXPECT_FALSE(QFileInfo(f).fileName().startsWith(".tmp_")) << f.toStdString();
        EXPECT_FALSE(left.contains("CD2/2_続き.wav"));
        // The CD folders are not complete, and the folder says so.
        EXPECT_TRUE(left.contains("未完成.txt")) << left.join(" ").toStdString();
        EXPECT_FALSE(left.contains("目次.txt"));
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

// A disk that fills up during extraction: an error, and neither a temporary folder nor a half file.
TEST_F(ReadingRun, FullDiskFailsCleanly) {
    const QString input = path("big.wav");
    test::make_audio(input, "sine=frequency=300", 12, 44100, 2);  // about 2 MB of full-quality WAV
    ReadingOptions options;
    options.recognizer = fake(spoken(12, {}));
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = rlim_t{1024} * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(process_video(input, options, context()), OperationFailure);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(QFileInfo::exists(path("big")));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(ReadingRun, BadInputsFailBeforeAnythingIsMade) {
    const QString input = path("x.wav");
    test::make_audio(input, "sine", 2, 8000, 1);
    ReadingOptions blank;
    blank.chapter_template = "   ";
    EXPECT_THROW(process_video(input, blank, context()), OperationFailure);
    ReadingOptions missing;
    missing.transcript_path = path("none.json");
    EXPECT_THROW(process_video(input, missing, context()), OsError);
    EXPECT_FALSE(QFileInfo::exists(path("x")));
    try {
        process_videos_combined({}, {}, context());
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_EQ(e.message(), "結合するファイルが選択されていません。");
    }
    // A file without an audio stream: the extraction's error.
    const QString video = path("silent film.mkv");
    test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:d=1", "-c:v", "ffv1", video});
    ReadingOptions options;
    options.recognizer = fake(spoken(1, {}));
    EXPECT_THROW(process_video(video, options, context()), OperationFailure);
    EXPECT_TRUE(leftovers().isEmpty());
}

}  // namespace
