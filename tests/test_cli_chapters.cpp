// hakowake-cli chapters, run as the built program on transcripts the test writes.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "core/chapters/transcript.h"
#include "support/test_support.h"

using hakowake::Transcript;
using hakowake::test::TempDirTest;

namespace {

// Decodes the literal as UTF-8 up to its terminating NUL, so the Japanese text here compares equal
// only while the compiler keeps these literals as UTF-8.
QString u(const char* s) { return QString::fromUtf8(s); }

struct CliResult {
    // Holds -1 when the program did not end normally, a value no test expects, since the statuses
    // checked here are 0 and 1.
    int exit_code = -1;
    // Kept as raw bytes because the JSON parser takes UTF-8 directly; `err` is decoded since it is
    // compared with QString messages.
    QByteArray out;
    QString err;
};

// Puts `chapters` before the arguments and blocks until the program ends. No shell is involved, so
// spaces and quotes in a file name reach the program unchanged.
CliResult run_cli(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli"), QStringList{QStringLiteral("chapters")} + args);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // that returns void.
    EXPECT_TRUE(p.waitForFinished(60000));
    // After a crash exitCode() has no meaning, so -1 stands in for it.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromUtf8(p.readAllStandardError())};
}

class CliChaptersTest : public TempDirTest {
protected:
    // A lecture of 2000 s: an introduction, 第一章 split over words, 第三章 said twice, 第2回 as text only.
    QString write_lecture() {
        Transcript t;
        t.duration = 2000.0;
        // Each segment is start, end, text and timed words. The first marker is expected at 300.0,
        // where the word 第 starts, and not at the segment's 290.0. The segment at 900.0 has no
        // words, so its own start is the marker time.
        t.segments = {
            {0.0, 8.0, u("はじめに。"), {}},
            {290.0,
             305.0,
             u("それでは第一章。"),
             {{299.0, 299.5, u("それでは")},
              {300.0, 300.2, u("第")},
              {300.2, 300.4, u("一")},
              {300.4, 300.6, u("章")}}},
            {900.0, 905.0, u("第三章 第2回"), {}},
            {910.0, 912.0, u("第三章"), {{910.0, 912.0, u("第三章")}}},
        };
        // Spaces, both kinds of quotes and Japanese in the name put the path handling to the test
        // as well. FileAfterDoubleDashMayStartWithADash repeats this literal, so the two must
        // change together.
        QString file = path(u("講義 'A' \"録音\" の文字起こし.json"));
        hakowake::write_transcript(t, file);
        return file;
    }

    // Writes bytes exactly as given, for input that write_transcript would not produce. A failed
    // open returns from this helper only, and the calling test goes on. The file is flushed and
    // closed when `f` goes out of scope, before the program reads it.
    void write_raw(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

// Fails the test on output that is not a JSON object, but still returns: the caller then gets an
// empty object, and its comparisons fail without a crash.
QJsonObject parse(const CliResult& r) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_TRUE(doc.isObject());
    return doc.object();
}

// Expected `markers` value, one {time, number} object per pair. The order of the pairs matters,
// the order of the keys does not.
QJsonArray markers(std::initializer_list<std::pair<double, qint64>> list) {
    QJsonArray a;
    for (const auto& [time, number] : list) a.append(QJsonObject{{u("time"), time}, {u("number"), QJsonValue(number)}});
    return a;
}

// Expected `segments` value. The ranges cover the whole recording: with markers at 300 and 900 in
// 2000 s they are 0–900 and 900–2000, so the introduction belongs to the first chapter.
QJsonArray ranges(std::initializer_list<std::tuple<double, double, qint64>> list) {
    QJsonArray a;
    for (const auto& [start, end, number] : list)
        a.append(QJsonObject{{u("start"), start}, {u("end"), end}, {u("chapter_number"), QJsonValue(number)}});
    return a;
}

TEST_F(CliChaptersTest, TemplatesOnOneTranscript) {
    const QString file = write_lecture();
    struct Case {
        QStringList options;
        QJsonArray markers;
        QJsonArray segments;
        QStringList warnings;
        // True only where no marker was found at all; a gap in the numbers gives a warning but
        // leaves this false.
        bool needs_review;
    };
    // The first and third cases expect the same result, so running without options equals 第N章.
    // That template finds 1 and 3 and warns about the gap, 第N回 finds only the 2 at 900.0, and 第N節
    // finds nothing, which leaves one segment of 0–2000 numbered 1.
    const std::vector<Case> cases = {
        {{},
         markers({{300.0, 1}, {900.0, 3}}),
         ranges({{0.0, 900.0, 1}, {900.0, 2000.0, 3}}),
         {u("章番号に欠番があります: 1と3の間。聞き取れなかった可能性があります。該当区間の音声を確認してください。")},
         false},
        {{u("--template"), u("第N回")}, markers({{900.0, 2}}), ranges({{0.0, 2000.0, 2}}), {}, false},
        {{u("--template=第N章")},
         markers({{300.0, 1}, {900.0, 3}}),
         ranges({{0.0, 900.0, 1}, {900.0, 2000.0, 3}}),
         {u("章番号に欠番があります: 1と3の間。聞き取れなかった可能性があります。該当区間の音声を確認してください。")},
         false},
        // A fixed phrase numbers its markers; the repeat 10 s later is dropped.
        {{u("--template"), u("第三章")}, markers({{900.0, 1}}), ranges({{0.0, 2000.0, 1}}), {}, false},
        {{u("--template"), u("第N節")},
         markers({}),
         ranges({{0.0, 2000.0, 1}}),
         {u("合言葉が検出されませんでした。全体を1ファイルとして保存しました。"
            "「章の合言葉」欄(コマンドラインでは "
            "--template)の設定が実際の発言と違う可能性があります。設定をご確認のうえ、もう一度お試しください。")},
         true},
    };
    for (const Case& c : cases) {
        const CliResult r = run_cli(c.options + QStringList{file});
        // Stops the whole test, since a refused run leaves no JSON to compare.
        ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
        const QJsonObject o = parse(r);
        const QString name = c.options.join(u(" "));
        EXPECT_EQ(o.value(u("markers")).toArray(), c.markers) << name.toStdString() << r.out.toStdString();
        EXPECT_EQ(o.value(u("segments")).toArray(), c.segments) << name.toStdString();
        // Both sides become lists of QVariant so that they can be compared. A missing key would
        // also read as an empty list here; the count of keys below guards against that.
        EXPECT_EQ(o.value(u("warnings")).toArray().toVariantList(), QVariant(c.warnings).toList())
            << name.toStdString();
        EXPECT_EQ(o.value(u("needs_review")), QJsonValue(c.needs_review)) << name.toStdString();
        // Exactly the four keys checked above, so a key added to the output must be added to this
        // test too.
        EXPECT_EQ(o.size(), 4) << name.toStdString();
    }
}

TEST_F(CliChaptersTest, LargeChapterNumbersAreExactOrLeftOut) {
    Transcript t;
    t.duration = 100.0;
    // The first number is the largest a qint64 holds, 2^63 - 1; a double would turn it into
    // 9223372036854775808. The second has 20 digits and does not fit.
    t.segments = {{10.0, 12.0, u("第9223372036854775807章"), {}}, {50.0, 52.0, u("第99999999999999999999章"), {}}};
    const QString file = path(u("big.json"));
    hakowake::write_transcript(t, file);
    const CliResult r = run_cli({file});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    // Written as an exact integer, not rounded through a double.
    EXPECT_TRUE(r.out.contains("9223372036854775807")) << r.out.toStdString();
    // Had the second number been accepted, its marker at 50.0 would have split the recording into
    // two segments.
    EXPECT_EQ(parse(r).value(u("segments")).toArray().size(), 1);
}

TEST_F(CliChaptersTest, RefusalsExitWithAMessage) {
    const QString lecture = write_lecture();
    const QString not_json = path(u("メモ 1.json"));
    write_raw(not_json, "第一章のメモ");
    const QString wrong_shape = path(u("wrong.json"));
    // Valid JSON, but `start` is a string where a number is needed, so the refusal comes from the
    // check of the shape and names the segment, counted from 1.
    write_raw(wrong_shape, R"({"duration": 10, "segments": [{"start": "0", "end": 1, "text": "a"}]})");
    // Arguments and the beginning of the expected message. The one-character template is a
    // full-width space, which counts as empty.
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{u("--template"), u("N"), lecture},
         u("エラー: 章の合言葉が「N」だけだと、文章中のあらゆる数字を章の境目として誤検出してしまいます。"
           "「第N章」のように前後に言葉を付けてください。")},
        {{u("--template"), u("　"), lecture}, u("エラー: 章の合言葉が空です。「第N章」のように入力してください。")},
        {{u("--template="), lecture}, u("エラー: --template に空の値は指定できません。")},  // as every command says it
        {{not_json}, u("エラー: 文字起こしファイル「メモ 1.json」を読み込めません: JSONとして読めません")},
        {{wrong_shape},
         u("エラー: 文字起こしファイル「wrong.json」を読み込めません: segments "
           "の1番目の「start」が数値ではありません。")},
        {{path(u("ない.json"))}, u("エラー: 文字起こしファイルを開けません(ファイルかフォルダが見つかりません): ")},
        {{temp_.path()}, u("エラー: 文字起こしファイルではなくフォルダが指定されました: ")},
        {{}, u("エラー: 文字起こしファイルを1つ指定してください。")},
        {{lecture, lecture}, u("エラー: 文字起こしファイルを1つ指定してください。")},
        {{u("--template")}, u("エラー: --template の後に章の合言葉を指定してください。")},
        {{u("--verbos"), lecture}, u("エラー: 不明なオプションです: --verbos")},
    };
    for (const auto& [args, message] : cases) {
        const CliResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 1) << args.join(u(" ")).toStdString();
        // Only the beginning is compared, so where a message ends in a colon and a space, whatever
        // follows is left unchecked.
        EXPECT_TRUE(r.err.startsWith(message)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
}

TEST_F(CliChaptersTest, FileAfterDoubleDashMayStartWithADash) {
    write_lecture();
    ASSERT_TRUE(QFile::copy(path(u("講義 'A' \"録音\" の文字起こし.json")), path(u("-t.json"))));
    QProcess p;
    // The program must see the bare name `-t.json`; a full path would start with a slash and prove
    // nothing about the dash. run_cli sets no working directory, hence the separate process.
    p.setWorkingDirectory(temp_.path());
    p.start(QStringLiteral(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli"),
            {QStringLiteral("chapters"), QStringLiteral("--"), QStringLiteral("-t.json")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// Files given by mistake: a device that never ends, under a memory limit; a transcript in another
// code page. Each ends with an error line and status 1, never with an abort.
TEST_F(CliChaptersTest, DeviceAndWrongEncodingAreRefused) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space for its shadow and cannot start under a
    // limit on it; the device is still refused by its size there.
    const char* limit = "";
#else
    // The shell counts this in KiB, about 1.5 GB. A program that tried to read the endless device
    // into memory would hit the limit and not exhaust the machine.
    const char* limit = "ulimit -v 1500000; ";
#endif
    QProcess p;
    // The argument after the script becomes `$0`. `exec` replaces the shell, so the limit carries
    // over and the exit status is the program's own.
    p.start("/bin/sh", {"-c", QString::fromLatin1(limit) + u("exec \"$0\" chapters /dev/zero"),
                        HAKOWAKE_BINARY_DIR "/bin/hakowake-cli"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(err.isEmpty());
    EXPECT_EQ(err[0], u("エラー: 文字起こしファイルとしては大きすぎます(256MBまで): /dev/zero"));

    const QString sjis = path("sjis.json");
    // {"duration": 1, "segments": [{"start": 0, "end": 1, "text": "第一章"}]} with the text in Shift_JIS.
    write_raw(sjis, QByteArray("{\"duration\": 1, \"segments\": [{\"start\": 0, \"end\": 1, \"text\": \"") +
                        QByteArray("\x91\xe6\x88\xea\x8f\xcd") + "\"}]}");
    // The text starts with byte 0x91, which UTF-8 allows only inside a character, so the file
    // cannot be decoded as UTF-8.
    const CliResult r = run_cli({sjis});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.contains(u("文字コードが UTF-8 ではありません"))) << r.err.toStdString();
}

}  // namespace
