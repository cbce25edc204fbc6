// The run driver as the window and hakowake-cli use it: which run a request makes, its lines
// ("--- name ---", "[name] " prefixes, results, advice, review, warnings, error lines), progress
// messages, and the outcome; and hakowake-cli reading from the outside.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <mutex>

#include "app/cli_common.h"
#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/run_messages.h"
#include "core/runs/run_driver.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

class CollectingSink : public LineSink {
public:
    void put(const LogMessage& m) override {
        std::lock_guard lock(mutex_);
        messages.push_back(m);
    }
    void output_dir(const QString& dir) override { dirs << dir; }

    // The log lines, with "[経過 …] " removed after an optional "[name] " prefix.
    QStringList lines() const {
        QStringList out;
        static const QRegularExpression elapsed(QStringLiteral("\\[経過 [^\\]]+\\] "));
        for (const LogMessage& m : messages)
            if (m.kind == LogMessage::Kind::line) out << QString(m.text).remove(elapsed);
        return out;
    }
    std::vector<LogMessage> messages;
    QStringList dirs;

private:
    std::mutex mutex_;
};

Transcript one_chapter(double duration) {
    Transcript t;
    t.duration = duration;
    t.segments.push_back({0.5, 1.5, "第1章", {{0.5, 1.5, "第1章"}}});
    return t;
}

class RunDriver : public TempDirTest {
protected:
    void SetUp() override {
        QDir().mkpath(path("systmp"));
        qputenv("TMPDIR", path("systmp").toUtf8());
    }
    void TearDown() override { qunsetenv("TMPDIR"); }

    QString tone(const QString& name, double seconds = 3) {
        test::make_audio(path(name), "sine=frequency=300", seconds, 8000, 1);
        return path(name);
    }
    // A recogniser whose n-th call (from 1) runs `on_call`, and which otherwise finds chapter 1.
    Recognizer counting(const std::function<Transcript(int, const TranscribeProgress&)>& on_call) {
        return
            [this, on_call](const QString& wav, const QString&, const TranscribeProgress& progress, const CancelEvent*,
                            const ReportCallback&, const std::variant<bool, platform::SpeedQuery>&) {
                Transcript t = on_call(++calls_, progress);
                t.duration = get_wav_duration(wav);
                return t;
            };
    }
    int calls_ = 0;
};

TEST(RunDriverParts, ReportLinesAndExitStatuses) {
    EXPECT_EQ(report_line({QStringLiteral("音声を取り出し中..."), 65.0}), "[経過 1分5秒] 音声を取り出し中...");
    EXPECT_EQ(report_line({QStringLiteral("[括弧] もそのまま"), -1.0}), "[括弧] もそのまま");
    EXPECT_EQ(outcome_value(Outcome::partial), "partial");
    EXPECT_EQ(cli::exit_status(Outcome::success), 0);
    EXPECT_EQ(cli::exit_status(Outcome::partial), 2);
    EXPECT_EQ(cli::exit_status(Outcome::cancelled), 130);
    EXPECT_EQ(cli::exit_status(Outcome::error), 1);
}

// On Linux the audio-CD note names the disc-burning programs, not the Windows one; WAV outputs may
// grow past 4 GiB.
// The advice follows the kind of error; the contact sentence only where the installation names one.
TEST(RunDriverParts, ErrorLinesAdviseByKind) {
    const struct {
        ErrorKind kind;
        QString contact;
        QString advice;
    } cases[] = {
        {ErrorKind::system, "",
         "→ 保存先のドライブの空き容量と、そのフォルダに書き込めるかを確かめてから、もう一度実行してください。"},
        {ErrorKind::operation, "", "→ 上の内容を確かめてから、もう一度実行するか、別のファイルでお試しください。"},
        {ErrorKind::unknown, "", "→ もう一度実行してください。"},
        {ErrorKind::unknown, "help@example.jp",
         "→ もう一度実行してください。改善しない場合は、このエラー内容を控えて help@example.jp "
         "までお問い合わせください。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_lines("壊れています", "[a.wav] ", c.kind, c.contact),
                  (QStringList{"[a.wav] エラー: 壊れています", "[a.wav] " + c.advice}));
    // A message of several lines: its first line, then one short line of the rest (its last line,
    // without a "詳細: " of its own, shortened to 120 characters); the rest whole as detail lines.
    const QString long_line(200, QLatin1Char('x'));
    const struct {
        QString message;
        QString shown;
    } details[] = {
        {"読めません: a.mp4\nffmpeg failed (args=[...]):\n  Input #0\n\nOutput file #0 does not contain any stream\n",
         "[a] 詳細: Output file #0 does not contain any stream"},
        {"書けません: b.wav\n詳細: No space left on device", "[a] 詳細: No space left on device"},
        {"壊れています\n" + long_line, "[a] 詳細: " + long_line.left(119) + QChar(0x2026)},
    };
    for (const auto& d : details) {
        const QStringList lines = error_lines(d.message, "[a] ", ErrorKind::operation, {});
        ASSERT_EQ(lines.size(), 3) << d.message.toStdString();
        EXPECT_EQ(lines[0], "[a] エラー: " + d.message.section('\n', 0, 0));
        EXPECT_EQ(lines[1], d.shown);
    }
    EXPECT_EQ(error_detail_lines(details[0].message),
              (QStringList{"ffmpeg failed (args=[...]):", "Input #0", "Output file #0 does not contain any stream"}));
    EXPECT_TRUE(error_detail_lines("一行だけ").isEmpty());
    EXPECT_TRUE(error_detail_lines(details[1].message).isEmpty());  // its short line shows it whole
    EXPECT_EQ(error_detail_lines(details[2].message), QStringList{long_line});
    // What is thrown decides the kind.
    const auto kind_of = [](auto&& raise) {
        try {
            raise();
        } catch (...) {
            return current_error_kind();
        }
        return ErrorKind::unknown;
    };
    EXPECT_EQ(kind_of([] { throw OsError("x"); }), ErrorKind::system);
    EXPECT_EQ(kind_of([] { throw OperationFailure("x"); }), ErrorKind::operation);
    EXPECT_EQ(kind_of([] { throw std::bad_alloc(); }), ErrorKind::unknown);
}

TEST(RunDriverParts, LinuxBurningAdviceAndLargeWavs) {
    const QString advice = cd_burn_guidance();
    EXPECT_TRUE(advice.startsWith("→ CDに焼くときは、出力フォルダの中にある「CD1」「CD2」…フォルダの中身を"));
    EXPECT_TRUE(advice.contains("「オーディオCD」の形式を選んでください(Linuxなら Brasero や K3b"));
    EXPECT_FALSE(advice.contains("Windows"));
    EXPECT_EQ(detail::large_wav_args("/a/full.WAV"), (QStringList{"-rf64", "auto"}));
    EXPECT_TRUE(detail::large_wav_args("/a/full.mp3").isEmpty());
}

// The line for CD folders of the tones (8 kHz mono), after the folder names.
const QString kNotCdAudio =
    " の音声は音楽CDの形式(44.1kHz・16ビット・ステレオ)ではありません。たいていの書き込みソフトは"
    "書き込むときに変換しますが、変換しない書き込みソフトでは書き込めません。";

// Three files, the second is not audio: its two error lines, the third still runs, "partial".
TEST_F(RunDriver, OneByOneWithAFailureIsPartial) {
    const QString a = tone("a.wav");
    test::write_file(path("b b.wav"), "not audio");
    const QString c = tone("c 'q'.wav");
    RunRequest request;
    request.files = {a, path("b b.wav"), c};
    request.reading.chapter_template = "";  // the default template stands in
    request.reading.recognizer = counting([](int, const TranscribeProgress& progress) {
        progress(0, 4);
        progress(2, 4);
        return one_chapter(3);
    });
    CollectingSink sink;
    CancelEvent cancel;
    EXPECT_EQ(run_request(request, sink, cancel), Outcome::partial);

    const QStringList lines = sink.lines();
    const QString guidance = cd_burn_guidance({}, "[a.wav] ");
    QStringList expected_a{"--- a.wav ---",
                           "[a.wav] 音声を取り出し中...",
                           "[a.wav] 音声を聞き取り中(内容によっては数分〜数十分かかります)...",
                           "[a.wav] 章の区切りを探し中...",
                           "[a.wav] 章の区切りが見つかりました(1章)",
                           "[a.wav] 章ごとに音声を切り分け中...",
                           "[a.wav] CDへの割り振りを計算中...",
                           "[a.wav] 完了しました。",
                           "[a.wav] 出力先: " + path("a"),
                           guidance,
                           "[a.wav] 警告: CD1" + kNotCdAudio,
                           "--- b b.wav ---",
                           "[b b.wav] 音声を取り出し中..."};
    ASSERT_GE(lines.size(), expected_a.size() + 2);
    EXPECT_EQ(lines.mid(0, expected_a.size()), expected_a);
    EXPECT_TRUE(lines[expected_a.size()].startsWith("[b b.wav] エラー: ")) << lines[expected_a.size()].toStdString();
    EXPECT_FALSE(lines[expected_a.size()].contains("ffmpeg failed"));
    EXPECT_TRUE(lines[expected_a.size() + 1].startsWith("[b b.wav] 詳細: "))
        << lines[expected_a.size() + 1].toStdString();
    // ffmpeg's whole output follows as detail, for those who help.
    EXPECT_TRUE(std::any_of(sink.messages.begin(), sink.messages.end(), [](const LogMessage& m) {
        return m.kind == LogMessage::Kind::detail && m.text.startsWith("[b b.wav]   ffmpeg failed (args=");
    }));
    EXPECT_TRUE(lines.contains("--- c 'q'.wav ---"));
    EXPECT_TRUE(lines.contains("[c 'q'.wav] 出力先: " + path("c 'q'")));
    EXPECT_EQ(sink.dirs, (QStringList{path("a"), path("c 'q'")}));

    // The error lines are marked; recognition progress is data for the status line and the bar,
    // with its input named for a terminal, and not a log line.
    int errors = 0;
    QStringList steps;
    for (const LogMessage& m : sink.messages) {
        if (m.is_error) {
            ++errors;
            EXPECT_TRUE(m.text.startsWith("[b b.wav] ")) << m.text.toStdString();
        }
        if (m.kind == LogMessage::Kind::progress && m.percent >= 0)
            steps << QStringLiteral("%1%2|%3").arg(m.source, m.text).arg(m.percent);
    }
    EXPECT_EQ(errors, 3);  // the cause, the short detail, the advice
    EXPECT_EQ(steps, (QStringList{"[a.wav] 音声を聞き取り中... 0%|0", "[a.wav] 音声を聞き取り中... 50%|50",
                                  "[c 'q'.wav] 音声を聞き取り中... 0%|0", "[c 'q'.wav] 音声を聞き取り中... 50%|50"}));
    ASSERT_GE(sink.messages.size(), 2u);
    EXPECT_TRUE(sink.messages[sink.messages.size() - 2].text.startsWith("[c 'q'.wav] → CDに焼くときは"));
    EXPECT_EQ(sink.messages.back().text, "[c 'q'.wav] 警告: CD1" + kNotCdAudio);
}

// Cancel during the second of three: "[name] 中断しました。", the third never starts.
TEST_F(RunDriver, CancelStopsTheOneByOneRun) {
    CancelEvent cancel;
    RunRequest request;
    request.files = {tone("a.wav"), tone("b.wav"), tone("c.wav")};
    request.reading.recognizer = counting([&](int call, const TranscribeProgress&) {
        if (call == 2) {
            cancel.set();
            throw ProcessCancelled();
        }
        return one_chapter(3);
    });
    CollectingSink sink;
    EXPECT_EQ(run_request(request, sink, cancel), Outcome::cancelled);
    const QStringList lines = sink.lines();
    EXPECT_EQ(lines.back(), "[b.wav] 中断しました。");
    EXPECT_FALSE(lines.contains("--- c.wav ---"));
    EXPECT_FALSE(QFileInfo::exists(path("c")));
    EXPECT_EQ(sink.dirs, QStringList{path("a")});
}

// Joined: one header, lines without a name prefix, review and warning lines; one file with the join
// option on is an ordinary one-by-one run.
TEST_F(RunDriver, JoinedRunAndSingleFileWithJoinOption) {
    RunRequest request;
    request.files = {tone("x.wav", 2), tone("y.wav", 2)};
    request.combine = true;
    request.reading.cd_fill_mode = true;
    request.reading.recognizer = counting([](int, const TranscribeProgress&) { return Transcript{}; });
    CollectingSink sink;
    CancelEvent cancel;
    EXPECT_EQ(run_request(request, sink, cancel), Outcome::success);
    const QStringList lines = sink.lines();
    EXPECT_EQ(lines.front(), "--- 2件を結合: x.wav → y.wav ---");
    const qsizetype at = lines.indexOf("出力先: " + path("x_連結"));
    ASSERT_GT(at, 0);
    EXPECT_EQ(lines.mid(at),
              (QStringList{"出力先: " + path("x_連結"), "すきま埋め版の出力先: " + path("x_連結/すきま埋め版"),
                           cd_burn_guidance(path("x_連結/すきま埋め版")), "要確認: 話し声が聞き取れませんでした。",
                           "警告: " + QString("話し声が聞き取れませんでした。全体を1ファイルとして保存しました。"
                                              "録音に話し声が入っているか(無音や音楽だけではないか)をご確認ください。"),
                           "警告: CD1・すきま埋め版/CD1" + kNotCdAudio}));

    RunRequest single = request;
    single.files = {request.files.front()};
    CollectingSink one;
    EXPECT_EQ(run_request(single, one, cancel), Outcome::success);
    EXPECT_EQ(one.lines().front(), "--- x.wav ---");
}

// Every file fails: "error"; a joined failure: the error lines without prefix; music runs.
TEST_F(RunDriver, ErrorsAndMusic) {
    RunRequest request;
    request.files = {tone("a.wav")};
    request.reading.chapter_template = "   ";
    CollectingSink sink;
    CancelEvent cancel;
    EXPECT_EQ(run_request(request, sink, cancel), Outcome::error);
    QString message;
    try {
        build_chapter_pattern("   ");
    } catch (const OperationFailure& e) {
        message = e.message();
    }
    EXPECT_EQ(sink.lines().mid(1), error_lines(message, "[a.wav] ", ErrorKind::operation));

    RunRequest music;
    music.mode = RunMode::music;
    music.combine = true;
    music.files = {tone("m.wav", 2)};
    CollectingSink ms;
    EXPECT_EQ(run_request(music, ms, cancel), Outcome::success);
    EXPECT_EQ(ms.lines().front(), "--- 音楽モード: 1件 ---");
    EXPECT_TRUE(ms.lines().contains("出力先: " + path("CD詰め込み結果")));
    EXPECT_TRUE(test::entries_with_prefix(path("systmp"), "tsuzuri_").isEmpty());
}

// hakowake-cli reading from the outside: a saved transcript, a refused one, usage errors.
class CliReading : public TempDirTest {
protected:
    void SetUp() override { QDir().mkpath(path("systmp")); }
    int run(const QStringList& args, QString* out = nullptr, QString* err = nullptr) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", path("systmp"));
        p.setProcessEnvironment(env);
        p.start(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli", QStringList{"reading"} + args);
        EXPECT_TRUE(p.waitForFinished(120000));
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
        if (err) *err = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    }
};

TEST_F(CliReading, SavedTranscriptAndRefusals) {
    const QString input = path("講演 \"第1回\".wav");
    test::make_audio(input, "sine=frequency=300", 6, 16000, 1);
    Transcript t = one_chapter(6);
    t.segments.push_back({3, 4, "第2章", {{3, 4, "第2章"}}});
    write_transcript(t, path("t.json"));

    QString out;
    QString err;
    EXPECT_EQ(run({"--template", "第N章", "--transcript", path("t.json"), "--", input}, &out, &err), 0)
        << err.toStdString();
    EXPECT_TRUE(out.startsWith("--- 講演 \"第1回\".wav ---\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("[講演 \"第1回\".wav] 出力先: " + path("講演 \"第1回\"") + "\n"));
    EXPECT_TRUE(QFileInfo::exists(path("講演 \"第1回\"/CD1/2.wav")));

    // The same again with --yes: the earlier result (which holds the transcript used) goes to the
    // trash first; the transcript was read before that.
    qputenv("XDG_DATA_HOME", path("xdg").toUtf8());
    EXPECT_EQ(run({"--yes", "--transcript=" + path("講演 \"第1回\"/文字起こし.json"), input}, &out, &err), 0)
        << err.toStdString() << out.toStdString();
    qunsetenv("XDG_DATA_HOME");

    write_transcript(one_chapter(9), path("other.json"));
    EXPECT_EQ(run({"--yes", "--transcript", path("other.json"), input}, &out, &err), 1);
    // Refused before the run starts, so before the earlier result is moved away.
    EXPECT_TRUE(err.startsWith("エラー: 文字起こしファイル「other.json」の長さ(9.0秒)が、録音の長さ(6.0秒)と"))
        << err.toStdString();

    ASSERT_TRUE(QFile::copy(input, path("two.wav")));  // the same file twice would be used once
    EXPECT_EQ(run({"--transcript", path("t.json"), input, path("two.wav")}, nullptr, &err), 1);
    EXPECT_TRUE(err.contains("--transcript は1つの録音"));
    EXPECT_EQ(run({"--bogus", input}, nullptr, &err), 1);
    EXPECT_TRUE(err.contains("不明なオプションです: --bogus"));
    EXPECT_EQ(run({"--transcript", path("broken.json"), input}, nullptr, &err), 1);
    EXPECT_TRUE(err.contains("文字起こしファイルを開けません"));
    EXPECT_TRUE(test::entries_with_prefix(path("systmp"), "tsuzuri_").isEmpty());
}

}  // namespace
