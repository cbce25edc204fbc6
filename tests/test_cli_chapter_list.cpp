// hakowake-cli chapters --list and reading --chapters, run as the built program: a saved transcript
// that missed one heading, its list, the list corrected and the recording remade from it with the
// real ffmpeg, on a recording of tone and pauses made here.
#include <QDir>
#include <QDirIterator>
#include <QProcess>

#include "core/audio/audio_io.h"
#include "core/chapters/chapter_list.h"
#include "core/chapters/transcript.h"
#include "support/test_support.h"

using hakowake::test::TempDirTest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Where each chapter's heading is spoken: 第1章, 第2章, the heading of chapter 3 that the transcript
// missed, 第4章; the recording ends at kEnd. Ninety minutes: chapters 1 to 3 fill one CD, 4 the next.
const std::vector<double> kHeadings = {2.0, 1500.0, 3000.0, 4500.0};
constexpr double kEnd = 5400.0;
constexpr double kPauseBeforeHeading = 2.0;

struct CliResult {
    int exit_code = -1;
    QString out;
    QString err;
};

class CliChapterList : public TempDirTest {
protected:
    CliResult run(const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QDir().mkpath(path("systmp"));
        env.insert("TMPDIR", path("systmp"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_DATA_HOME", path("data"));  // the trash
        p.setProcessEnvironment(env);
        p.start(HAKOWAKE_BINARY_DIR "/bin/hakowake-cli", args);
        EXPECT_TRUE(p.waitForFinished(600000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    // Tone, with a pause of kPauseBeforeHeading before every heading.
    QString recording() {
        std::vector<std::pair<double, bool>> pattern;
        double at = 0.0;
        for (std::size_t i = 0; i < kHeadings.size(); ++i) {
            pattern.emplace_back(kHeadings[i] - at, false);
            if (pattern.back().first <= kPauseBeforeHeading)
                pattern.pop_back();
            else
                pattern.back().first -= kPauseBeforeHeading;
            pattern.emplace_back(kPauseBeforeHeading, true);
            at = kHeadings[i];
        }
        pattern.emplace_back(kEnd - at, false);
        QString file = path("朗読.wav");
        hakowake::test::make_tone_with_gaps(file, pattern);
        return file;
    }

    // What the recogniser heard: each heading opens a segment, followed by one long segment that
    // ends at the pause before the next heading; the heading of chapter 3 was heard as other words.
    QString transcript() {
        hakowake::Transcript t;
        t.duration = kEnd;
        const QStringList heard = {u("第1章"), u("第2章"), u("さて"), u("第4章")};
        for (std::size_t i = 0; i < kHeadings.size(); ++i) {
            const double h = kHeadings[i];
            const double next = i + 1 < kHeadings.size() ? kHeadings[i + 1] - kPauseBeforeHeading : kEnd;
            const QString& first = heard[static_cast<qsizetype>(i)];
            t.segments.push_back(
                {h, h + 5.0, first + u("、お話です。"), {{h, h + 1.0, first}, {h + 1.0, h + 5.0, u("、お話です。")}}});
            t.segments.push_back({h + 5.5, next, u("続きを読みます。"), {}});
        }
        QString file = path("saved.json");
        hakowake::write_transcript(t, file);
        return file;
    }
};

QStringList files_in(const QString& folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

TEST_F(CliChapterList, TheListShowsTheGapAndTheCorrectedListRemakesTheCds) {
    const QString input = recording();
    const QString saved = transcript();
    const QString out = path("朗読");

    // The list: three chapters heard, the gap between 2 and 4, and the opening at 50:00 inside it.
    const CliResult listed = run({"chapters", "--list", saved});
    ASSERT_EQ(listed.exit_code, 0) << listed.err.toStdString();
    QStringList lines = listed.out.split(u("\n"));
    const QStringList chapter_lines = lines.filter(QRegularExpression(u("^[^#]")));
    EXPECT_EQ(chapter_lines, QStringList({u("0:00:02.0 1 第1章"), u("0:25:00.0 2 第2章"), u("1:15:00.0 4 第4章")}))
        << listed.out.toStdString();
    const qsizetype gap = lines.indexOf(QRegularExpression(u("# 章番号が2と4の間で抜けています.*")));
    ASSERT_GE(gap, 0) << listed.out.toStdString();
    const qsizetype opening = lines.indexOf(u("# 0:50:00.0 3 さて、お話です。"), gap);
    ASSERT_EQ(opening, gap + 1) << listed.out.toStdString();

    // The person takes the opening as chapter 3.
    lines[opening] = lines[opening].mid(2);
    const QString list = path("直した一覧.txt");
    hakowake::test::write_file(list, lines.join(u("\n")).toUtf8());

    const QStringList reading = {"reading", "--yes", "--transcript"};
    const CliResult made = run(reading + QStringList{saved, "--chapters", list, input});
    ASSERT_EQ(made.exit_code, 0) << made.out.toStdString() << made.err.toStdString();
    EXPECT_TRUE(made.out.contains(u("音声の聞き取りを省きます"))) << made.out.toStdString();
    EXPECT_FALSE(made.out.contains(u("音声を聞き取り中"))) << made.out.toStdString();
    EXPECT_FALSE(made.out.contains(u("章番号に欠番"))) << made.out.toStdString();

    // One file per chapter of the list, each its stretch behind 2 s of lead silence (the cut lies
    // in the pause, at most a quarter second before the heading), and chapters 1 to 3 on CD1.
    const std::vector<double> starts = {0.0, 1500.0, 3000.0, 4500.0};
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const QString file = QDir(out).filePath(QString::number(i + 1) + u(".wav"));
        const double end = i + 1 < starts.size() ? starts[i + 1] : kEnd;
        EXPECT_NEAR(hakowake::get_audio_duration(file), end - starts[i] + 2.0, 0.6) << file.toStdString();
    }
    EXPECT_EQ(files_in(QDir(out).filePath("CD1")), QStringList({"1.wav", "2.wav", "3.wav"}));
    EXPECT_EQ(files_in(QDir(out).filePath("CD2")), QStringList({"4.wav"}));
    EXPECT_FALSE(QFileInfo::exists(QDir(out).filePath("CD3")));

    // The list the run used lies beside the transcript and reads back as the corrected list.
    const QString kept = QDir(out).filePath(hakowake::CHAPTER_LIST_FILE_NAME);
    ASSERT_TRUE(QFileInfo::exists(kept));
    EXPECT_EQ(hakowake::read_chapter_list(kept, kEnd), hakowake::read_chapter_list(list, kEnd));

    // Refused before anything is written, with the line: the earlier result stays as it is.
    const QString bad = path("逆順.txt");
    hakowake::test::write_file(bad, "# 一覧\n0:00:02.0 1\n0:50:00.0 3\n0:25:00.0 2\n");
    const QString outside = path("範囲外.txt");
    hakowake::test::write_file(outside, "0:00:02.0 1\n1:30:00.0 2\n");
    struct Refusal {
        QStringList args;
        const char* message;
    };
    const std::vector<Refusal> refusals = {
        {reading + QStringList{saved, "--chapters", bad, input},
         "章の一覧「逆順.txt」の4行目: 時刻 0:25:00.0 が3行目の時刻 0:50:00.0 より前です。"},
        {reading + QStringList{saved, "--chapters", outside, input},
         "章の一覧「範囲外.txt」の2行目: 時刻 1:30:00.0 は録音の外です"},
        {{"reading", "--yes", "--chapters", list, input}, "--chapters は --transcript と一緒に指定してください"},
    };
    const QByteArray cd1_before = hakowake::test::read_file(QDir(out).filePath("CD1/3.wav"));
    for (const Refusal& r : refusals) {
        const CliResult refused = run(r.args);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(refused.err.contains(u("エラー: ") + u(r.message))) << refused.err.toStdString();
        EXPECT_EQ(files_in(QDir(out).filePath("CD1")), QStringList({"1.wav", "2.wav", "3.wav"}));
    }
    EXPECT_EQ(hakowake::test::read_file(QDir(out).filePath("CD1/3.wav")), cd1_before);

    // A later run starts from what the first one kept, although both files lie in the folder that
    // goes to the trash: chapter 4 dropped, its stretch joins chapter 3 on CD2.
    const QString again = path("もう一度.txt");
    QString kept_text = QString::fromUtf8(hakowake::test::read_file(kept));
    kept_text.replace(u("\n1:15:00.0 4"), u("\n# 1:15:00.0 4"));
    hakowake::test::write_file(again, kept_text.toUtf8());
    QFile::remove(kept);
    ASSERT_TRUE(QFile::copy(again, kept));
    const CliResult remade =
        run(reading + QStringList{QDir(out).filePath(u("文字起こし.json")), "--chapters", kept, input});
    ASSERT_EQ(remade.exit_code, 0) << remade.out.toStdString() << remade.err.toStdString();
    EXPECT_EQ(files_in(QDir(out).filePath("CD1")), QStringList({"1.wav", "2.wav"}));
    EXPECT_EQ(files_in(QDir(out).filePath("CD2")), QStringList({"3.wav"}));
    EXPECT_EQ(hakowake::read_chapter_list(kept, kEnd).size(), 3u);
}

}  // namespace
