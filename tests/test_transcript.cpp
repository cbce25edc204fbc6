// The transcript's JSON file: round trip, refusal of anything else with a clear message, safe writing.
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>

#include "core/chapters/transcript.h"
#include "core/errors.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

class TranscriptTest : public TempDirTest {};

Transcript sample() {
    Transcript t;
    t.duration = 3725.125;
    t.segments.push_back({0.0,
                          4.52,
                          u("それでは第三章、「春」。"),
                          {{0.0, 0.5, u("それでは")}, {0.5, 0.8, u("第")}, {0.8, 1.1, u("三")}, {1.1, 1.3, u("章")}}});
    t.segments.push_back({4.52, 9.0, u("語の途中 \"引用\" \\ も"), {}});
    t.segments.push_back({9.0, 9.0, QString(), {{9.0, 9.0, QString()}}});
    t.segments.push_back({1e-7, 0.1 + 0.2, u("𠮷"), {}});
    return t;
}

TEST_F(TranscriptTest, FileRoundTripKeepsEverythingExactly) {
    const QString file = path(u("録音 'a' \"b\" の文字起こし.json"));
    write_transcript(sample(), file);
    EXPECT_EQ(read_transcript(file), sample());
    // Nothing but the transcript is left in the folder.
    EXPECT_EQ(QDir(temp_.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(TranscriptTest, WordsAreOptional) {
    const Transcript t = transcript_from_json(
        R"({"duration": 12, "segments": [{"start": 1, "end": 2, "text": "a"},
            {"start": 2, "end": 3, "text": "b", "words": []}, {"start": 3, "end": 4, "text": "c", "words": null}]})",
        u("t.json"));
    EXPECT_EQ(t.duration, 12.0);
    ASSERT_EQ(t.segments.size(), 3u);
    for (const TranscriptSegment& s : t.segments) EXPECT_TRUE(s.words.empty());
    EXPECT_EQ(t.segments[2].start, 3.0);
    EXPECT_EQ(transcript_from_json(R"({"duration": 0, "segments": []})", u("t.json")), Transcript{});
}

TEST_F(TranscriptTest, MalformedContentIsRefusedWithItsPlace) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "JSONとして読めません"},
        {"{\"duration\": 1, \"segments\": [", "JSONとして読めません"},
        {"\xff\xfe{}", "文字コードが UTF-8 ではありません"},
        {"[1, 2]", "全体が {…} の形のJSONオブジェクトではありません"},
        {R"({"segments": []})", "全体の「duration」が数値ではありません"},
        {R"({"duration": "12", "segments": []})", "全体の「duration」が数値ではありません"},
        {R"({"duration": -1, "segments": []})", "「duration」(音声の長さ)が負の値です"},
        {R"({"duration": 1})", "「segments」(区間の一覧)が [ … ] の形でありません"},
        {R"({"duration": 1, "segments": {}})", "「segments」(区間の一覧)が [ … ] の形でありません"},
        {R"({"duration": 1, "segments": [{"start": 0, "end": 1, "text": "a"}, 5]})",
         "segments の2番目が {…} の形ではありません"},
        {R"({"duration": 1, "segments": [{"end": 1, "text": "a"}]})",
         "segments の1番目の「start」が数値ではありません"},
        {R"({"duration": 1, "segments": [{"start": 0, "text": "a"}]})",
         "segments の1番目の「end」が数値ではありません"},
        {R"({"duration": 1, "segments": [{"start": 0, "end": 1, "text": 3}]})",
         "segments の1番目の「text」が文字列ではありません"},
        {R"({"duration": 1, "segments": [{"start": 0, "end": 1, "text": "a", "words": "第三章"}]})",
         "segments の1番目の「words」が [ … ] の形の一覧ではありません"},
        {R"({"duration": 1, "segments": [{"start": 0, "end": 1, "text": "a", "words": [
            {"start": 0, "end": 1, "text": "a"}, {"start": 0, "end": 1}]}]})",
         "segments の1番目の words の2番目の「text」が文字列ではありません"},
        {R"({"duration": 1, "segments": [{"start": 0, "end": 1, "text": "a", "words": [[]]}]})",
         "segments の1番目の words の1番目が {…} の形ではありません"},
        // Times outside the recording or running backwards.
        {R"({"duration": 60, "segments": [{"start": 500, "end": 501, "text": "第一章"}]})",
         "segments の1番目の時刻(500〜501秒)が、録音の長さ(60秒)の範囲外か"},
        {R"({"duration": 60, "segments": [{"start": -2, "end": 1, "text": "a"}]})", "segments の1番目の時刻(-2〜1秒)"},
        {R"({"duration": 60, "segments": [{"start": 5, "end": 4, "text": "a"}]})", "終わりが始まりより前です"},
        {R"({"duration": 60, "segments": [{"start": 0, "end": 5, "text": "a", "words": [
            {"start": 0, "end": 1, "text": "a"}, {"start": 560, "end": 561, "text": "b"}]}]})",
         "segments の1番目の words の2番目の時刻(560〜561秒)"},
    };
    for (const auto& [json, reason] : cases) {
        try {
            transcript_from_json(QByteArray(json), u("講義 1.json"));
            ADD_FAILURE() << "accepted: " << json;
        } catch (const OperationFailure& e) {
            EXPECT_TRUE(e.message().startsWith(u("文字起こしファイル「講義 1.json」を読み込めません: ")))
                << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u(reason))) << e.message().toStdString();
        }
    }
}

TEST_F(TranscriptTest, MissingFileAndFolderAreOsErrors) {
    EXPECT_THROW(read_transcript(path(u("ない.json"))), OsError);
    EXPECT_THROW(read_transcript(temp_.path()), OsError);
}

// A disk that fills up half way: the file size limit makes the kernel refuse the write as a full
// disk would. The earlier transcript must survive unchanged and no temporary file may remain.
TEST_F(TranscriptTest, FailedWriteKeepsTheEarlierFile) {
    const QString file = path(u("t.json"));
    Transcript small;
    small.duration = 1.0;
    write_transcript(small, file);
    const QByteArray before = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(before.size() + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    bool raised = false;
    try {
        write_transcript(sample(), file);
    } catch (const OsError&) {
        raised = true;
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(raised);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    EXPECT_EQ(QDir(temp_.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(TranscriptTest, UnwritablePlacesAreOsErrors) {
    write_transcript(sample(), path(u("plain")));
    EXPECT_THROW(write_transcript(sample(), path(u("plain/t.json"))), OsError);  // parent is a file
    ASSERT_TRUE(QDir(temp_.path()).mkdir(u("フォルダ")));
    EXPECT_THROW(write_transcript(sample(), path(u("フォルダ"))), OsError);
    EXPECT_TRUE(QFileInfo(path(u("フォルダ"))).isDir());
}

}  // namespace
