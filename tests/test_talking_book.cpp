// The talking-book edition and the disc sheets, opened by real readers: the PyPI library daisy-dtb
// and Debian's daisy-player (in a terminal) read the book, cdrdao and cuetools read the sheets.
// The runs use the real ffmpeg and a recogniser that hands back a prepared transcript; the full
// disk is a small tmpfs in a private mount namespace.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <mutex>

#include "core/audio/audio_io.h"
#include "core/chapters/transcript.h"
#include "core/errors.h"
#include "core/runs/cue_sheet.h"
#include "core/runs/daisy_book.h"
#include "core/runs/recording_runs.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

const QString kReaders = QStringLiteral(HAKOWAKE_SOURCE_DIR "/tests/readers/");
constexpr int kNoNamespace = 77;  // the readers' scripts: no private mount namespace here

struct Ran {
    int code = -1;
    QString out;
    QString err;
};

Ran run(const QString& program, const QStringList& args, const QString& folder = {},
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!folder.isEmpty()) p.setWorkingDirectory(folder);
    p.start(program, args);
    if (!p.waitForFinished(300000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// What daisy-dtb finds in the book.
QJsonObject read_with_daisy_dtb(const QString& book) {
    const Ran r = run(QStringLiteral(HAKOWAKE_SOURCE_DIR "/.venv/bin/python"), {kReaders + "daisy_dtb_read.py", book});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    return QJsonDocument::fromJson(r.out.toUtf8()).object();
}

QStringList heading_texts(const QJsonObject& book) {
    QStringList texts;
    for (const QJsonValue h : book["headings"].toArray()) texts << h["text"].toString();
    return texts;
}

Transcript spoken(double duration, const std::vector<std::pair<double, QString>>& words) {
    Transcript t;
    t.duration = duration;
    for (const auto& [time, text] : words) t.segments.push_back({time, time + 0.5, text, {{time, time + 0.5, text}}});
    return t;
}

Recognizer fake(const Transcript& t) {
    return [t](auto&&...) { return t; };
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

class TalkingBook : public TempDirTest {
protected:
    void SetUp() override { QDir().mkpath(path("systmp")); }

    RunContext context(const CancelEvent* cancel = nullptr) {
        RunContext c;
        c.report = [this](const RunReport& r) {
            std::lock_guard lock(mutex_);
            messages_ << r.text;
        };
        c.cancel_event = cancel;
        c.temp_root = path("systmp");
        return c;
    }
    QStringList messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    std::mutex mutex_;
    QStringList messages_;
};

TEST(TalkingBookParts, XmlTextIsEscaped) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"第三章", "第三章"},
        {"A & B <c> \"d\" 'e'", "A &amp; B &lt;c&gt; &quot;d&quot; &#39;e&#39;"},
        {"&amp;", "&amp;amp;"},
        {QString("bell") + QChar(7) + "tab\t", "bell\uFFFDtab\t"},
        {QString("lone") + QChar(0xDC81), "lone\uFFFD"},       // a byte of an undecodable name
        {QString::fromUtf8("語🎧"), QString::fromUtf8("語🎧")},  // a surrogate pair stays
        {QString(QChar(0xFFFF)), "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::xml_escaped(c.in), c.out) << c.in.toStdString();
    EXPECT_EQ(detail::daisy_clock(0.4), "00:00:00");
    EXPECT_EQ(detail::daisy_clock(3725.6), "01:02:06");
    EXPECT_EQ(detail::daisy_clock(40 * 3600.0), "40:00:00");
}

TEST(TalkingBookParts, ShortStretchesJoinTheirNeighbour) {
    using H = std::vector<DaisyHeading>;
    const struct {
        const char* name;
        H in;
        H out;
    } cases[] = {
        {"none", {}, {}},
        {"all long enough", {{"a", 0, 1, {}}, {"b", 1, 1.5, {}}}, {{"a", 0, 1, {}}, {"b", 1, 1.5, {}}}},
        // The next heading starts earlier, and its own start becomes one of its phrases.
        {"a zero-length chapter",
         {{"a", 0, 5, {}}, {"b", 5, 5, {}}, {"c", 5, 9, {7}}},
         {{"a", 0, 5, {}}, {"c", 5, 9, {5, 7}}}},
        {"short last", {{"a", 0, 5, {2}}, {"b", 5, 5.05, {}}}, {{"a", 0, 5.05, {2}}}},
        {"nothing long enough", {{"a", 0, 0.02, {}}, {"b", 0.02, 0.05, {}}}, {{"a", 0, 0.05, {}}}},
    };
    for (const auto& c : cases) {
        const H got = playable_headings(c.in);
        ASSERT_EQ(got.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.out[i].text) << c.name;
            EXPECT_DOUBLE_EQ(got[i].start, c.out[i].start) << c.name;
            EXPECT_DOUBLE_EQ(got[i].end, c.out[i].end) << c.name;
            EXPECT_EQ(got[i].phrases, c.out[i].phrases) << c.name;
        }
    }
}

TEST(TalkingBookParts, PhrasesLeaveAtLeastASecondOnBothSides) {
    const struct {
        std::vector<double> phrases;
        double seconds;
        std::vector<double> starts;
    } cases[] = {
        {{}, 10, {0}},
        {{10.5, 12, 12.5, 15, 19.5}, 10, {0, 2, 5}},
        {{15, 12}, 10, {0, 2, 5}},
        {{12}, 2.5, {0}},  // the MP3 came out shorter than the stretch
    };
    for (const auto& c : cases) EXPECT_EQ(detail::clip_starts({"x", 10, 20, c.phrases}, c.seconds), c.starts);
}

// What a sheet may hold, and the files it refuses, read from real files.
TEST_F(TalkingBook, SheetTextAndTheFilesItRefuses) {
    const struct {
        QString in;
        QString out;
    } titles[] = {
        {"講演 \"一\"", "講演 ”一”"},
        {"a\nb\tc", "a b c"},
        {"A & <B>", "A & <B>"},  // a sheet has no markup
        {QString(100, u'語'), QString(80, u'語')},
        {QString(79, u'a') + QString::fromUtf8("🎧"), QString(79, u'a')},  // never half a pair
    };
    for (const auto& t : titles) EXPECT_EQ(cue_title(t.in), t.out) << t.in.toStdString();
    EXPECT_EQ(cue_sheet_text("本 \"上\"", {{"CD1/1.wav", "1"}, {"CD1/2_続き.wav", "2_続き"}}),
              "TITLE \"本 ”上”\"\r\n"
              "FILE \"CD1/1.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n    TITLE \"1\"\r\n    INDEX 01 00:00:00\r\n"
              "FILE \"CD1/2_続き.wav\" WAVE\r\n  TRACK 02 AUDIO\r\n    TITLE \"2_続き\"\r\n    INDEX 01 00:00:00\r\n");

    test::make_audio(path("cd.wav"), "sine", 1, 44100, 2);
    test::make_audio(path("rate.wav"), "sine", 1, 48000, 2);
    test::make_audio(path("mono.wav"), "sine", 1, 44100, 1);
    test::make_audio(path("a.mp3"), "sine", 1, 44100, 2, {"-c:a", "libmp3lame"});
    test::make_audio(path("say \"hi\".wav"), "sine", 1, 44100, 2);
    const struct {
        QString file;
        QString refusal;
    } files[] = {
        {"cd.wav", ""},
        {"rate.wav",
         "rate.wav が音楽CDの形式(44.1kHz・16ビット・ステレオのWAV)ではありません(48000Hz・2チャンネル・16ビット)"},
        {"mono.wav",
         "mono.wav が音楽CDの形式(44.1kHz・16ビット・ステレオのWAV)ではありません(44100Hz・1チャンネル・16ビット)"},
        {"a.mp3", "a.mp3 が音楽CDの形式(44.1kHz・16ビット・ステレオのWAV)ではありません(WAVではありません)"},
        {"say \"hi\".wav", "say \"hi\".wav は名前に「\"」を含むため、CUEシートに書けません"},
    };
    for (const auto& f : files)
        EXPECT_EQ(cue_sheet_refusal({path("cd.wav"), path(f.file)}, {"cd.wav", f.file}).value_or(""), f.refusal);
}

// One recording with a spoken title before the first chapter, a chapter shorter than a second and a
// name that XHTML must escape and a sheet cannot quote: the book and both editions' sheets, read
// by every reader.
TEST_F(TalkingBook, BookAndSheetsOpenInTheRealReaders) {
    const QString name = "本 & <朗読> \"一\"";
    const QString input = path(name + ".wav");
    test::make_audio(input, "sine=frequency=300", 30, 44100, 2);
    ReadingOptions options;
    options.daisy_book = true;
    options.cue_sheets = true;
    options.cd_fill_mode = true;
    options.recognizer = fake(spoken(
        30, {{4, "第一章"}, {12, "第三章"}, {15, "ある日のこと"}, {17, "でした"}, {20, "第4章"}, {20.6, "第 5 章"}}));
    const ProcessResult r = process_video(input, options, context());

    const QString out = path(name);
    const QString book = out + "/DAISY版";
    EXPECT_EQ(r.daisy_output_dir, book);
    EXPECT_EQ(entries(book), (QStringList{"0001.mp3", "0001.smil", "0002.mp3", "0002.smil", "0003.mp3", "0003.smil",
                                          "0004.mp3", "0004.smil", "0005.mp3", "0005.smil", "ncc.html"}));
    for (const QString& e : entries(out)) EXPECT_FALSE(e.startsWith(".tmp_")) << e.toStdString();
    qint64 bytes = 0;
    for (const QFileInfo& f : QDir(book).entryInfoList(QDir::Files)) bytes += f.size();
    EXPECT_EQ(r.daisy_bytes, bytes);
    const QStringList shown = messages();
    const qsizetype started = shown.indexOf("DAISY版を作成中(見出し5個)...");
    ASSERT_GE(started, 0);
    EXPECT_EQ(shown.mid(started + 1, 5),
              (QStringList{"DAISY版を作成中... 20%", "DAISY版を作成中... 40%", "DAISY版を作成中... 60%",
                           "DAISY版を作成中... 80%", "DAISY版を作成中... 100%"}));
    EXPECT_TRUE(messages().contains("DAISY版を作成しました: " + book_size_text(bytes)));

    // daisy-dtb: the metadata and the headings; the clips of a heading cover its stretch alone, one
    // per phrase of the recogniser.
    const QJsonObject read = read_with_daisy_dtb(book);
    EXPECT_EQ(read["title"].toString(), name);
    const QJsonObject meta = read["metadata"].toObject();
    const std::vector<std::pair<QString, QString>> expected_meta = {
        {"dc:format", "Daisy 2.02"}, {"dc:language", "ja"},    {"ncc:multimediaType", "audioNcc"},
        {"ncc:tocItems", "5"},       {"ncc:files", "11"},      {"ncc:totalTime", "00:00:30"},
        {"ncc:charset", "utf-8"},    {"ncc:depth", "1"},       {"ncc:setInfo", "1 of 1"},
        {"ncc:pageNormal", "0"},     {"ncc:narrator", "不明"}, {"ncc:generator", "Hakowake 1.5.1"},
    };
    for (const auto& [key, value] : expected_meta) EXPECT_EQ(meta[key].toString(), value) << key.toStdString();
    EXPECT_TRUE(meta["dc:identifier"].toString().startsWith("hakowake-"));
    EXPECT_EQ(heading_texts(read), (QStringList{name, "第一章", "第三章", "第4章", "第 5 章"}));
    const double lengths[] = {4, 8, 8, 0.6, 9.4};
    const std::vector<double> starts[] = {{0}, {0}, {0, 3, 5}, {0}, {0}};
    const QJsonArray headings = read["headings"].toArray();
    ASSERT_EQ(headings.size(), 5);
    for (qsizetype i = 0; i < headings.size(); ++i) {
        const QJsonObject h = headings[i].toObject();
        EXPECT_EQ(h["level"].toInt(), 1);
        const QJsonArray clips = h["clips"].toArray();
        std::vector<double> begins;
        for (qsizetype k = 0; k < clips.size(); ++k) {
            begins.push_back(clips[k]["begin"].toDouble());
            EXPECT_EQ(clips[k]["src"], clips[0]["src"]);
            if (k > 0) {
                EXPECT_DOUBLE_EQ(clips[k]["begin"].toDouble(), clips[k - 1]["end"].toDouble());
            }
        }
        EXPECT_EQ(begins, starts[i]) << i;
        const QJsonObject clip = clips.last().toObject();
        EXPECT_GT(clip["bytes"].toInt(), 0);
        EXPECT_NEAR(clip["end"].toDouble(), lengths[i], 0.08) << i;
        const QString mp3 = book + "/" + clip["src"].toString();
        EXPECT_NEAR(get_audio_duration(mp3), clip["end"].toDouble(), 0.002);
        EXPECT_EQ(probe_audio_format(mp3), (AudioFormat{"mp3", 44100, 1}));
        EXPECT_TRUE(detail::run_ffmpeg_process({"-i", mp3}).error_text.contains("64 kb/s"));
    }
    // No lead silence: the chapter's sound starts at once (its chapter file opens with 2 s of silence).
    EXPECT_GT(test::max_volume_db(book + "/0003.mp3", 0.0, 0.5), -30.0);
    EXPECT_LT(test::max_volume_db(out + "/3.wav", 0.0, 0.5), -90.0);

    // The sheets of both editions: cdrdao reads every file they name, cueprint the CD-TEXT.
    for (const QString& edition : QStringList{out, out + "/すきま埋め版"}) {
        SCOPED_TRACE(edition.toStdString());
        const QString sheet = edition + "/CD1.cue";
        EXPECT_EQ(QString::fromUtf8(test::read_file(sheet)),
                  "TITLE \"本 & <朗読> ”一”\"\r\n"
                  "FILE \"CD1/1.wav\" WAVE\r\n  TRACK 01 AUDIO\r\n    TITLE \"1\"\r\n    INDEX 01 00:00:00\r\n"
                  "FILE \"CD1/3.wav\" WAVE\r\n  TRACK 02 AUDIO\r\n    TITLE \"3\"\r\n    INDEX 01 00:00:00\r\n"
                  "FILE \"CD1/4.wav\" WAVE\r\n  TRACK 03 AUDIO\r\n    TITLE \"4\"\r\n    INDEX 01 00:00:00\r\n"
                  "FILE \"CD1/5.wav\" WAVE\r\n  TRACK 04 AUDIO\r\n    TITLE \"5\"\r\n    INDEX 01 00:00:00\r\n");
        const Ran toc = run("cdrdao", {"show-toc", "CD1.cue"}, edition);
        EXPECT_EQ(toc.code, 0) << toc.err.toStdString();
        EXPECT_FALSE(toc.err.contains("ERROR")) << toc.err.toStdString();
        EXPECT_EQ(toc.out.count("Mode AUDIO"), 4) << toc.out.toStdString();
        // Each track where its file is on the disc: 14, 10, 2.6 and 11.4 seconds of 75 sectors.
        for (const QString& at : QStringList{"START  00:14:00(  1050)", "START  00:24:00(  1800)",
                                             "START  00:26:45(  1995)", "END    00:38:00(  2850)"})
            EXPECT_TRUE(toc.out.contains(at)) << at.toStdString() << "\n" << toc.out.toStdString();
        const Ran print = run("cueprint", {"-d", "%T|%N\n", "-t", "%n|%t\n", "CD1.cue"}, edition);
        EXPECT_EQ(print.code, 0) << print.err.toStdString();
        EXPECT_EQ(print.out, "本 & <朗読> ”一”|4\n1|1\n2|3\n3|4\n4|5\n");
        const Ran breaks = run("cuebreakpoints", {"CD1.cue"}, edition);
        EXPECT_EQ(breaks.code, 0);
        EXPECT_TRUE(breaks.err.isEmpty()) << breaks.err.toStdString();
    }

    // The table of contents states the book's size and lists its headings.
    const QString contents = QString::fromUtf8(test::read_file(out + "/目次.txt"));
    EXPECT_TRUE(contents.contains("■ DAISY版(DAISY版 フォルダ、" + book_size_text(bytes) + ")\r\n"))
        << contents.toStdString();
    EXPECT_TRUE(contents.contains("  第三章  録音の位置 0:00:12\r\n")) << contents.toStdString();
    EXPECT_TRUE(contents.contains("  " + name + "  録音の位置 0:00:00\r\n")) << contents.toStdString();

    // daisy-player opens the book and lists every heading with its length. Last: it cannot run on a
    // machine without a sound card unless a private mount namespace lists one.
    QDir().mkpath(path("home"));
    const Ran player = run("sh", {kReaders + "daisy_player.sh", book, path("home")});
    if (player.code == kNoNamespace)
        GTEST_SKIP() << "daisy-player cannot run without a sound card or a private mount namespace to list one in: "
                     << player.err.toStdString();
    EXPECT_TRUE(player.out.contains(QRegularExpression("level: 1 of 1 --- total length: 00:00:(29|30)")))
        << player.out.toStdString();
    // Each heading with its length in whole seconds, as the player lists them.
    const QStringList texts = heading_texts(read);
    const QStringList shown_lengths = {"00:04", "00:08", "00:08", "00:00", "00:09"};
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const QRegularExpression line(QRegularExpression::escape(texts[i]) + " +(\\. )+\\." + shown_lengths[i]);
        EXPECT_TRUE(player.out.contains(line)) << texts[i].toStdString() << "\n" << player.out.toStdString();
    }
}

// Without markers the book has one heading, named after the recording, and replaces a book left in
// the folder before; a CD folder not in the audio CD's form gets no sheet, the run says why, and its
// files stay as they are.
TEST_F(TalkingBook, NoMarkersOneHeadingAndNoSheetForOtherAudio) {
    const QString input = path("talk.wav");
    test::make_audio(input, "sine=frequency=300", 7, 22050, 1);
    test::write_file(path("talk/DAISY版/ncc.html"), "an earlier book");
    ReadingOptions options;
    options.daisy_book = true;
    options.cue_sheets = true;
    options.recognizer = fake(spoken(7, {{1, "こんにちは"}}));
    const ProcessResult r = process_video(input, options, context());
    const QJsonObject read = read_with_daisy_dtb(path("talk/DAISY版"));
    EXPECT_EQ(heading_texts(read), QStringList{"talk"});
    EXPECT_EQ(read["metadata"]["ncc:tocItems"].toString(), "1");
    const QJsonArray clips = read["headings"][0]["clips"].toArray();
    ASSERT_EQ(clips.size(), 2);  // before and from the recogniser's one segment
    EXPECT_DOUBLE_EQ(clips[1]["begin"].toDouble(), 1.0);
    EXPECT_NEAR(clips[1]["end"].toDouble(), 7.0, 0.08);
    EXPECT_EQ(entries(path("talk/DAISY版")), (QStringList{"0001.mp3", "0001.smil", "ncc.html"}));
    for (const QString& e : entries(path("talk"))) EXPECT_FALSE(e.startsWith(".tmp_")) << e.toStdString();

    EXPECT_FALSE(QFileInfo::exists(path("talk/CD1.cue")));
    EXPECT_TRUE(r.warnings.contains(
        "CD1 のCUEシートは作りませんでした: CD1/1.wav が音楽CDの形式(44.1kHz・16ビット・ステレオのWAV)ではありません"
        "(22050Hz・1チャンネル・16ビット)。チャプターファイルはそのままにしてあります。"))
        << r.warnings.join("\n").toStdString();
    EXPECT_EQ(read_wav_info(path("talk/CD1/1.wav")).sample_rate, 22050);
}

// Recordings joined make one book, named after the first, its headings running across the joint.
TEST_F(TalkingBook, JoinedRunMakesOneBook) {
    const QString a = path("part one.wav");
    const QString b = path("part two.flac");
    test::make_audio(a, "sine=frequency=300", 8, 44100, 2);
    test::make_audio(b, "sine=frequency=500", 7, 48000, 1, {"-c:a", "flac"});
    ReadingOptions options;
    options.daisy_book = true;
    options.recognizer = fake(spoken(15, {{0.5, "第一章"}, {6, "第二章"}, {11, "第三章"}}));
    const ProcessResult r = process_videos_combined({a, b}, options, context());
    EXPECT_EQ(r.daisy_output_dir, path("part one_連結/DAISY版"));
    const QJsonObject read = read_with_daisy_dtb(r.daisy_output_dir);
    EXPECT_EQ(read["title"].toString(), "part one");
    EXPECT_EQ(heading_texts(read), (QStringList{"第一章", "第二章", "第三章"}));
    EXPECT_EQ(read["metadata"]["ncc:totalTime"].toString(), "00:00:15");
    EXPECT_NEAR(read["headings"][1]["clips"][0]["end"].toDouble(), 5.0, 0.08);
}

// A cancel while the book is written: no book, no half-made one under any name; the folder says that
// the run did not finish.
TEST_F(TalkingBook, CancelWhileTheBookIsWrittenLeavesNoBook) {
    const QString input = path("long.wav");
    test::make_audio(input, "sine=frequency=300", 120, 44100, 2);
    CancelEvent cancel;
    ReadingOptions options;
    options.daisy_book = true;
    options.recognizer = fake(spoken(120, {{1, "第1章"}, {40, "第2章"}, {80, "第3章"}}));
    RunContext c = context(&cancel);
    c.report = [&cancel, report = c.report](const RunReport& r) {
        report(r);
        if (r.text.contains("DAISY版を作成中")) cancel.set();
    };
    EXPECT_THROW(process_video(input, options, c), ProcessCancelled);
    const QStringList left = entries(path("long"));
    EXPECT_FALSE(left.contains("DAISY版"));
    for (const QString& e : left) EXPECT_FALSE(e.startsWith(".tmp_")) << e.toStdString();
    EXPECT_TRUE(left.contains("未完成.txt") && left.contains("CD1")) << left.join(" ").toStdString();
    EXPECT_TRUE(test::entries_with_prefix(path("systmp"), "tsuzuri_").isEmpty());
}

// hakowake-cli with --daisy --cue on a disk that fills up while the book is written: the Japanese
// cause, the error's exit status, and neither a book nor a half-made one. The disk is a tmpfs just
// large enough for everything before the book, measured by a first run on a roomy one.
TEST_F(TalkingBook, CommandLineOnAFullDisk) {
    const QString input = path("tone.wav");
    test::make_audio(input, "sine=frequency=300", 10, 44100, 2);
    const QString saved = path("saved.json");
    write_transcript(spoken(10, {{0.5, "第1章"}, {5, "第2章"}}), saved);
    QDir().mkpath(path("disk"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", path("systmp"));
    env.insert("XDG_DATA_HOME", path("data"));
    // Run in the namespace: mount a tmpfs of $2 bytes, run the command line there, show its exit
    // status, the book's size and what the output folder holds.
    const QString script =
        "mount -t tmpfs -o size=$2 tmpfs \"$1\" && cp \"$3\" \"$1/tone.wav\" && "
        "\"$4\" reading --yes --daisy --cue --transcript \"$5\" \"$1/tone.wav\"; echo \"exit=$?\"; "
        "echo \"used=$(df -B1 --output=used \"$1\" | tail -1)\"; echo \"book=$(du -sb \"$1/tone/DAISY版\" | cut "
        "-f1)\"; "
        "ls -A \"$1/tone\"";
    const QString cli = QStringLiteral(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli");
    const auto run_on_disk = [&](qint64 size) {
        return run("sh",
                   {kReaders + "private_mounts.sh", script, path("disk"), QString::number(size), input, cli, saved}, {},
                   env);
    };
    const Ran roomy = run_on_disk(qint64{64} << 20);
    if (roomy.code == kNoNamespace) GTEST_SKIP() << "no private mount namespace here: " << roomy.err.toStdString();
    ASSERT_TRUE(roomy.out.contains("exit=0")) << roomy.out.toStdString() << roomy.err.toStdString();
    EXPECT_TRUE(roomy.out.contains("DAISY版の出力先: " + path("disk/tone/DAISY版") + "(約0."))
        << roomy.out.toStdString();
    EXPECT_TRUE(roomy.out.contains("\nCD1.cue\n")) << roomy.out.toStdString();
    const qint64 used = QRegularExpression("used=\\s*(\\d+)").match(roomy.out).captured(1).toLongLong();
    const qint64 book = QRegularExpression("book=(\\d+)").match(roomy.out).captured(1).toLongLong();
    ASSERT_GT(book, 40000) << roomy.out.toStdString();

    const Ran full = run_on_disk(used - book + book / 3);
    EXPECT_TRUE(full.out.contains("exit=1")) << full.out.toStdString();
    EXPECT_TRUE(
        full.err.startsWith("[tone.wav] エラー: DAISY版を作れませんでした: 保存先のディスクの空き容量が足りません"))
        << full.err.toStdString();
    const QStringList left = full.out.mid(full.out.indexOf("book=")).split('\n').mid(1);
    EXPECT_FALSE(left.contains("DAISY版")) << full.out.toStdString();
    EXPECT_TRUE(left.contains("未完成.txt")) << full.out.toStdString();
    for (const QString& e : left) EXPECT_FALSE(e.startsWith(".tmp_")) << e.toStdString();
}

}  // namespace
