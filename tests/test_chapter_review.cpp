// The chapter review's core: what makes a chapter doubtful, and the edits of the list with their
// refusals.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/runs/chapter_review.h"

using hakowake::ListedChapter;
using hakowake::ReviewedChapter;
using hakowake::Transcript;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Headings after pauses: 第1章, 第3章 (2 missing), 第3章 again, 第2章 lower than before, 第4章 put in
// by the recovery, and 第2章 named in mid-sentence in chapter 4.
Transcript doubtful_reading() {
    Transcript t;
    t.duration = 400.0;
    // The flag true on the word 第4章 marks it as put in by the recovery; the other words leave it
    // unset. In the last segment 第2章 is the second word, so its chapter must start at that word's
    // 211.0 and not at the segment's 210.0.
    t.segments = {
        {2.0, 9.0, u("第1章 はじまり"), {{2.0, 3.0, u("第1章")}, {3.0, 9.0, u("はじまり")}}},
        {50.0, 60.0, u("第3章 山へ"), {{50.0, 51.0, u("第3章")}, {51.0, 60.0, u("山へ")}}},
        {100.0, 110.0, u("第3章 川へ"), {{100.0, 101.0, u("第3章")}, {101.0, 110.0, u("川へ")}}},
        {150.0, 160.0, u("第2章 町へ"), {{150.0, 151.0, u("第2章")}, {151.0, 160.0, u("町へ")}}},
        {200.0, 210.0, u("第4章 海へ"), {{200.0, 201.0, u("第4章"), true}, {201.0, 210.0, u("海へ")}}},
        {210.0,
         230.0,
         u("前に第2章で述べたように"),
         {{210.0, 211.0, u("前に")}, {211.0, 212.0, u("第2章")}, {212.0, 230.0, u("で述べたように")}}},
    };
    return t;
}

TEST(ChapterReview, NamesWhatMakesAChapterDoubtful) {
    const Transcript t = doubtful_reading();
    const auto chapters = hakowake::detected_chapters(t, hakowake::DEFAULT_PATTERN);
    const std::vector<ReviewedChapter> reviewed = hakowake::reviewed_chapters(chapters, t, hakowake::DEFAULT_PATTERN);
    // Each number is compared with the chapter directly before it, not with the highest so far:
    // 第4章 at 200.0 follows 第2章, so 第3章 counts as missing although it came twice earlier. Where two
    // doubts meet, the one about the number comes first.
    const std::vector<std::pair<double, QStringList>> expected = {
        {2.0, {}},
        {50.0, {u("前に第2章が抜けています")}},
        {100.0, {u("番号が前の章と同じです")}},
        {150.0, {u("番号が前の章より小さくなっています")}},
        {200.0, {u("前に第3章が抜けています"), u("聞き取れなかった区切りを補った所です")}},
        {211.0, {u("番号が前の章より小さくなっています"), u("文の途中で章の名前が出た所です")}},
    };
    // Stops the test on a different count, since the loop indexes reviewed by the size of
    // expected.
    ASSERT_EQ(reviewed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(reviewed[i].chapter.time, expected[i].first);
        EXPECT_EQ(reviewed[i].doubts, expected[i].second) << i;
    }
    // A chapter lasts until the next one starts, 50.0 - 2.0 = 48.0; the last has no next and runs
    // to the transcript's duration, 400.0 - 211.0 = 189.0.
    EXPECT_DOUBLE_EQ(reviewed[0].length, 48.0);
    EXPECT_DOUBLE_EQ(reviewed.back().length, 400.0 - 211.0);
}

TEST(ChapterReview, EditsKeepTheListInOrderAndRefuseWhatCannotBe) {
    const std::vector<ListedChapter> list = {{2.0, 1, u("第1章")}, {50.0, 3, u("第3章")}};
    // The new chapter goes in by its time, 20.0 between 2.0 and 50.0, not at the end.
    EXPECT_EQ(hakowake::with_chapter_added(list, {20.0, 2, u("ここ")}, 100.0),
              (std::vector<ListedChapter>{{2.0, 1, u("第1章")}, {20.0, 2, u("ここ")}, {50.0, 3, u("第3章")}}));
    EXPECT_EQ(hakowake::with_chapter_removed(list, 0), (std::vector<ListedChapter>{{50.0, 3, u("第3章")}}));
    // Takes the index first, then the new number; time and heard words stay, so the text still
    // reads 第3章 under number 2.
    EXPECT_EQ(hakowake::with_chapter_renumbered(list, 1, 2),
              (std::vector<ListedChapter>{{2.0, 1, u("第1章")}, {50.0, 2, u("第3章")}}));

    const std::vector<std::pair<std::function<void()>, const char*>> refused = {
        {[&] {
             // A time equal to the duration is already outside, as no recording would be left for
             // the chapter.
             hakowake::with_chapter_added(list, {100.0, 4, {}}, 100.0);
         },
         "時刻 0:01:40.0 は録音の外です(録音の長さは 0:01:40.0 です)。"},
        {[&] {
             // The message shows 0:00:00.0 because the time text has no negative form.
             hakowake::with_chapter_added(list, {-1.0, 4, {}}, 100.0);
         },
         "時刻 0:00:00.0 は録音の外です"},
        {[&] {
             // 50.04 differs from 50.0 as a number, but both are written 0:00:50.0 in tenths, so
             // they count as the same time.
             hakowake::with_chapter_added(list, {50.04, 4, {}}, 100.0);
         },
         "時刻 0:00:50.0 には第3章がもうあります。同じ時刻から2つの章は始められません。"},
        {[&] {
             hakowake::with_chapter_added(list, {20.0, -1, {}}, 100.0);
         },
         "章番号は0以上の数にしてください。"},
        {[&] { hakowake::with_chapter_removed(list, 2); }, "章が選ばれていません。"},
        {[&] { hakowake::with_chapter_removed({list.front()}, 0); }, "最後の1章は削除できません。"},
        {[&] { hakowake::with_chapter_renumbered(list, 5, 2); }, "章が選ばれていません。"},
    };
    for (const auto& [edit, message] : refused) {
        try {
            edit();
            ADD_FAILURE() << "accepted: " << message;
        } catch (const hakowake::OperationFailure& e) {
            // Only the beginning is compared, so a case may leave out the rest of its message.
            EXPECT_TRUE(e.message().startsWith(u(message))) << e.message().toStdString();
        }
    }
}

TEST(ChapterReview, ReadsTimesAsTheListWritesThem) {
    // Two parts are minutes and seconds: 12 * 60 + 34 = 754. Full-width digits and outer spaces
    // are accepted, while 61 minutes, a number without a colon and empty text give nullopt instead
    // of an exception.
    const std::vector<std::pair<const char*, std::optional<double>>> cases = {
        {"0:12:34.5", 754.5},      {"12:34", 754.0},       {"１:００:０３", 3603.0}, {" 0:00:01 ", 1.0},
        {"0:61:00", std::nullopt}, {"12.5", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, seconds] : cases) EXPECT_EQ(hakowake::parse_chapter_time(u(text)), seconds) << text;
}

}  // namespace
