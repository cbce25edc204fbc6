// The chapter list: its time form, the openings after pauses, the listing and the reading of an
// edited list with its refusals.
#include <gtest/gtest.h>

#include "core/chapters/chapter_list.h"
#include "core/errors.h"

using hakowake::ChapterOpening;
using hakowake::ListedChapter;
using hakowake::Transcript;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

TEST(ChapterList, TimeText) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0:00:00.0"},     {754.5, "0:12:34.5"},     {59.96, "0:01:00.0"},
        {3600.04, "1:00:00.0"}, {36061.25, "10:01:01.3"}, {-0.2, "0:00:00.0"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(hakowake::chapter_time_text(seconds), u(text)) << seconds;
}

// Good lists, each read line by line.
TEST(ChapterList, ReadsGoodLines) {
    struct Case {
        const char* text;
        std::vector<ListedChapter> expected;
    };
    const std::vector<Case> cases = {
        {"0:00:05.2 1 第1章\n0:12:34.5 3 第3章\n", {{5.2, 1, u("第1章")}, {754.5, 3, u("第3章")}}},
        // comments, blank lines, Windows line ends, a byte-order-free list without heard words
        {"# 見出し\r\n\r\n  0:00:00 1\r\n# 0:01:00.0 ? 候補\r\n1:02:03.25 二 第二章 です\r\n",
         {{0.0, 1, {}}, {3723.25, 2, u("第二章 です")}}},
        // minutes and seconds alone, kanji and full-width numbers
        {"12:34 十二\n１:００:００．５ １３ 第十三章", {{754.0, 12, {}}, {3600.5, 13, u("第十三章")}}},
    };
    for (const Case& c : cases) {
        const auto got = hakowake::parse_chapter_list(u(c.text), 4000.0, u("一覧.txt"));
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// Each bad list is refused with its line number and what is wrong.
TEST(ChapterList, RefusesBadLinesWithTheirLineNumber) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"# a\n0:00:00.0 1\n12.34.5 2", "章の一覧「一覧.txt」の3行目: 時刻「12.34.5」が読めません。"},
        {"0:00:00.0 1\n0:61:00.0 2", "の2行目: 時刻「0:61:00.0」が読めません。"},
        {"0:00:00.0 1\n0:10:00.0", "の2行目: 章番号がありません。"},
        {"0:00:00.0 1\n\n0:10:00.0 ? 候補", "の3行目: 章番号「?」が読めません。"},
        {"0:00:00.0 1\n0:10:00.0 3\n0:05:00.0 2",
         "の3行目: 時刻 0:05:00.0 が2行目の時刻 0:10:00.0 より前です。章は始まる時刻の順に並べてください。"},
        {"0:00:00.0 1\n# x\n0:10:00.0 2\n0:10:00 3", "の4行目: 時刻 0:10:00.0 は3行目と同じです。"},
        {"0:00:00.0 1\n1:06:40.0 2", "の2行目: 時刻 1:06:40.0 は録音の外です(録音の長さは 1:06:40.0 です)。"},
        {"0:00:00.0 1\n2:00:00.0 2 第2章", "の2行目: 時刻 2:00:00.0 は録音の外です"},
        {"# 一覧\n\n", "章の一覧「一覧.txt」に章の行が1つもありません。"},
    };
    for (const auto& [text, message] : cases) {
        try {
            hakowake::parse_chapter_list(u(text), 4000.0, u("一覧.txt"));
            ADD_FAILURE() << "accepted: " << text;
        } catch (const hakowake::OperationFailure& e) {
            EXPECT_TRUE(e.message().contains(u(message))) << e.message().toStdString();
        }
    }
}

// A reading whose 第2章 was not heard: pauses of 3 s before each heading, 1.5 s elsewhere.
Transcript reading_with_a_missed_heading() {
    Transcript t;
    t.duration = 400.0;
    t.segments = {
        {2.0, 9.0, u("第1章 はじまり"), {{2.0, 3.0, u("第1章")}, {3.0, 9.0, u("はじまり")}}},
        {10.5, 97.0, u("むかしむかし"), {{10.5, 97.0, u("むかしむかし")}}},
        {100.0, 190.0, u("あるところに"), {}},  // the missed heading: no words, no marker
        {191.5, 197.0, u("おじいさんが"), {}},
        {200.0, 290.0, u("第3章 山へ"), {{200.0, 201.0, u("第3章")}, {201.0, 290.0, u("山へ")}}},
    };
    return t;
}

TEST(ChapterList, OpeningsAfterPauses) {
    const std::vector<ChapterOpening> openings = hakowake::chapter_openings(reading_with_a_missed_heading());
    std::vector<std::pair<double, double>> got;
    got.reserve(openings.size());
    for (const ChapterOpening& o : openings) got.emplace_back(o.time, o.pause);
    const std::vector<std::pair<double, double>> expected = {{10.5, 1.5}, {100.0, 3.0}, {191.5, 1.5}, {200.0, 3.0}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(openings[3].heard, u("第3章山へ"));
}

// The listing shows the gap and the openings inside it as lines that, uncommented in place, read
// back as the missing chapter.
TEST(ChapterList, ListingShowsTheGapAndReadsBack) {
    const Transcript t = reading_with_a_missed_heading();
    const auto chapters = hakowake::detected_chapters(t, hakowake::DEFAULT_PATTERN);
    const QString text = hakowake::chapter_list_text(chapters, t);
    const QStringList lines = text.split(u("\n"));
    EXPECT_TRUE(lines.front().startsWith(u("# "))) << text.toStdString();
    // Inside the gap, in time order, the openings with the missing number, then chapter 3.
    const qsizetype gap = lines.indexOf(u("0:00:02.0 1 第1章")) + 1;
    EXPECT_EQ(lines.mid(gap, 5),
              QStringList({u("# 章番号が1と3の間で抜けています。この間の、長い間(ま)のあとの出だし:"),
                           u("# 0:00:10.5 2 むかしむかし"), u("# 0:01:40.0 2 あるところに"),
                           u("# 0:03:11.5 2 おじいさんが"), u("0:03:20.0 3 第3章")}))
        << text.toStdString();
    // The listed chapters read back as they were; the opening of 1:40 added gives three chapters.
    EXPECT_EQ(hakowake::parse_chapter_list(text, t.duration, u("x")), chapters);
    const QString edited = QString(text).replace(u("# 0:01:40.0 2 あるところに"), u("0:01:40.0 2 あるところに"));
    const std::vector<ListedChapter> expected = {
        {2.0, 1, u("第1章")}, {100.0, 2, u("あるところに")}, {200.0, 3, u("第3章")}};
    EXPECT_EQ(hakowake::parse_chapter_list(edited, t.duration, u("x")), expected);
}

QStringList hint_texts(const Transcript& t) {
    QStringList texts;
    for (const auto& hint :
         hakowake::missing_heading_hints(hakowake::detected_chapters(t, hakowake::DEFAULT_PATTERN), t))
        texts << hint.text;
    return texts;
}

// The warning names, for each gap, as many openings as numbers are missing there: those after the
// gap's longest pauses, in time order; a gap without pauses says so.
TEST(ChapterList, MissingHeadingsAreNamedWhereTheyMostLikelyStart) {
    const Transcript one_missing = reading_with_a_missed_heading();
    EXPECT_EQ(hint_texts(one_missing),
              QStringList(u("第1章と第3章の間で抜けた章の始まりは、長い間(ま)のあとの次の所かもしれません: "
                            "第2章は0:01:40.0の「あるところに」(前に3.0秒の間)。聞いて確かめてください。")));

    // 4 and 5 missing between 3 and 6: the two longest pauses of the gap, the later one first in pause.
    Transcript two_missing;
    two_missing.duration = 100.0;
    two_missing.segments = {
        {1.0, 5.0, u("第3章"), {{1.0, 5.0, u("第3章")}}},
        {6.0, 10.0, u("いち"), {{6.0, 10.0, u("いち")}}},    // 1.0 s
        {14.0, 20.0, u("に"), {{14.0, 20.0, u("に")}}},      // 4.0 s
        {21.5, 30.0, u("さん"), {{21.5, 30.0, u("さん")}}},  // 1.5 s
        {35.0, 40.0, u("よん"), {{35.0, 40.0, u("よん")}}},  // 5.0 s
        {42.0, 50.0, u("第6章"), {{42.0, 50.0, u("第6章")}}},
        {50.2, 60.0, u("続き"), {{50.2, 60.0, u("続き")}}},
    };
    EXPECT_EQ(hint_texts(two_missing),
              QStringList(u("第3章と第6章の間で抜けた章の始まりは、長い間(ま)のあとの次の所かもしれません: "
                            "第4章は0:00:14.0の「に」(前に4.0秒の間)、第5章は0:00:35.0の「よん」(前に5.0秒の間)。"
                            "聞いて確かめてください。")));

    // No numbers missing, or a gap without a pause in it.
    Transcript no_pause;
    no_pause.duration = 30.0;
    no_pause.segments = {{1.0, 5.0, u("第1章"), {{1.0, 5.0, u("第1章")}}},
                         {5.1, 9.0, u("そして"), {{5.1, 9.0, u("そして")}}},
                         {9.2, 12.0, u("第3章"), {{9.2, 12.0, u("第3章")}}}};
    EXPECT_EQ(hint_texts(no_pause),
              QStringList(u("第1章と第3章の間には長い間(ま)がなく、抜けた章の始まりの見当がつきません。"
                            "該当区間の音声を確認してください。")));
    no_pause.segments.pop_back();
    EXPECT_TRUE(hint_texts(no_pause).isEmpty());
}

}  // namespace
