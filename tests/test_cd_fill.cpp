// The gap-filling layout: chapters onto CDs with the 900-second rule, piece names, the track limit,
// with cut finders given by the test and with real silences in a WAV made by ffmpeg.
#include <QFileInfo>

#include "core/runs/cd_fill.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// Checks how pack_chapters_for_cd spreads consecutive chapters over CDs. A chapter that does not
// fit moves whole to the next CD when at most the threshold is left; with more left it is cut, and
// the rest opens the next CD with a higher continuation index. The layout tests pass their own cut
// finder, which answers from a list of silences and logs each request, so that groups, warnings
// and search bounds can be compared exactly. The last two tests leave the finder out and search
// real audio with a 100-second limit and a 20-second threshold.
QString u(const char* s) { return QString::fromUtf8(s); }

// No such file needs to exist: the packer hands the path on to the finder given by the test, and
// the logged calls check that it arrives unchanged.
const QString WAV = u("/録音/full.wav");

// One request to the finder, in recording time. The doubles are compared exactly, which works
// because the table's times are whole or half seconds and so have no rounding error.
struct FinderCall {
    QString source;
    double target, lower, upper;
    bool operator==(const FinderCall&) const = default;
};

// Stands for a recording whose silences have the given midpoints: the nearest one at or before
// the target (and at least 5 s after the lower bound) is the cut, else the target, not found.
struct SilencesAt {
    std::vector<double> midpoints;
    // The log lives outside the finder, so the const call operator can append to it and a copy of
    // the finder would still write to the same log. It must outlive the packing call.
    std::vector<FinderCall>* calls;
    CutResult operator()(const QString& source, double target, double lower, double upper) const {
        calls->push_back({source, target, lower, upper});
        std::optional<double> best;
        // The latest midpoint wins whatever the order of the list. With 4000, 4730 and 4745 and a
        // target of 4740, 4000 is taken first, 4730 replaces it and 4745 is too late.
        for (double m : midpoints)
            if (m >= lower + 5.0 && m <= std::min(target, upper) && (!best || m > *best)) best = m;
        return best ? CutResult{*best, true} : CutResult{target, false};
    }
};

// Lays chapters end to end from 0 and numbers them from 1. Each start is the same sum as the end
// before it, so neighbours meet without a gap; a length of 0 gives an empty range.
std::vector<ChapterSegment> chapters_of_lengths(const std::vector<double>& lengths) {
    std::vector<ChapterSegment> out;
    double t = 0.0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        out.push_back({t, t + lengths[i], static_cast<ChapterNumber>(i + 1)});
        t += lengths[i];
    }
    return out;
}

// The position is the length of the piece before the cut, not the time in the recording or in the
// chapter. A 10000-second chapter cut at 4740 and 9480 therefore gives 1時間19分0秒 both times.
QString fill_warning(ChapterNumber n, const char* position) {
    return u("第%1章のCD分割位置付近に無音区間が見つからず、%2地点で機械的に分割しました"
             "(単語の途中で切れる可能性があります)"
             "。気になる場合は、該当のファイルの継ぎ目付近を再生してご確認ください。")
        .arg(n)
        .arg(u(position));
}

using Groups = std::vector<std::vector<CdPiece>>;

// A piece is written as chapter number, start, end and continuation index, with times counted in
// the whole recording. The rows rest on a limit of 4740 s and a threshold of 900 s.
TEST(PackChaptersForCd, LayoutTable) {
    struct Case {
        const char* name;
        std::vector<ChapterSegment> chapters;
        std::vector<double> silences;
        Groups groups;
        QStringList warnings;
        // Order and number of the searches count too. An empty list demands that the layout is
        // reached without asking for a cut, since a search over a long recording would be wasted
        // there.
        std::vector<FinderCall> calls;
    };
    // In the first row chapter 1 leaves 4740 - 3000 = 1740 s, more than 900, so a cut is sought
    // between 3000 and 5500 with the target 3000 + 1740 = 4740. The silence at 4700 ends CD1, and
    // the remaining 800 s of chapter 2 open CD2 with index 1. With 900.5 s left the target is
    // 3839.5 + 900.5 = 4740, and the warning drops the half second: 15分0秒.
    const std::vector<Case> cases = {
        {"1740 s left is more than 900: the second chapter is split at a silence",
         chapters_of_lengths({3000, 2500, 1000}),
         {4700.0},
         {{{1, 0, 3000, 0}, {2, 3000, 4700, 0}}, {{2, 4700, 5500, 1}, {3, 5500, 6500, 0}}},
         {},
         {{WAV, 4740, 3000, 5500}}},
        {"740 s left: the second chapter moves whole",
         chapters_of_lengths({4000, 2000}),
         {},
         {{{1, 0, 4000, 0}}, {{2, 4000, 6000, 0}}},
         {},
         {}},
        {"exactly 900 s left moves the chapter whole",
         chapters_of_lengths({3840, 1000}),
         {},
         {{{1, 0, 3840, 0}}, {{2, 3840, 4840, 0}}},
         {},
         {}},
        {"900.5 s left splits it; no silence: cut at the target",
         chapters_of_lengths({3839.5, 1000}),
         {},
         {{{1, 0, 3839.5, 0}, {2, 3839.5, 4740, 0}}, {{2, 4740, 4839.5, 1}}},
         {fill_warning(2, "15分0秒")},
         {{WAV, 4740, 3839.5, 4839.5}}},
        {"a chapter longer than a CD on an empty CD is split as in the standard edition",
         chapters_of_lengths({5000}),
         {4000.0, 4730.0, 4745.0},
         {{{1, 0, 4730, 0}}, {{1, 4730, 5000, 1}}},
         {},
         {{WAV, 4740, 0, 5000}}},
        {"a chapter that fits an empty CD is placed whole",
         chapters_of_lengths({4740, 4740}),
         {},
         {{{1, 0, 4740, 0}}, {{2, 4740, 9480, 0}}},
         {},
         {}},
        {"a zero-length range fits even a full CD",
         chapters_of_lengths({4740, 0, 100}),
         {},
         {{{1, 0, 4740, 0}, {2, 4740, 4740, 0}}, {{3, 4740, 4840, 0}}},
         {},
         {}},
        {"over three CDs without silence; the next chapter joins the last",
         {{0, 10000, 7}, {10000, 10100, 8}},
         {},
         {{{7, 0, 4740, 0}}, {{7, 4740, 9480, 1}}, {{7, 9480, 10000, 2}, {8, 10000, 10100, 0}}},
         {fill_warning(7, "1時間19分0秒"), fill_warning(7, "1時間19分0秒")},
         {{WAV, 4740, 0, 10000}, {WAV, 9480, 4740, 10000}}},
        {"silence cut then no silence on the next CD",
         chapters_of_lengths({1000, 9000}),
         {4000.0},
         {{{1, 0, 1000, 0}, {2, 1000, 4000, 0}}, {{2, 4000, 8740, 1}}, {{2, 8740, 10000, 2}}},
         {fill_warning(2, "1時間19分0秒")},
         {{WAV, 4740, 1000, 10000}, {WAV, 8740, 4000, 10000}}},
        {"repeated chapter numbers are laid out as they come",
         {{0, 100, 3}, {100, 200, 3}, {200, 300, 1}},
         {},
         {{{3, 0, 100, 0}, {3, 100, 200, 0}, {1, 200, 300, 0}}},
         {},
         {}},
        {"no chapters", {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // A fresh log for each row, or the calls of earlier rows would be counted again.
        std::vector<FinderCall> calls;
        const Packing<CdPiece> got =
            pack_chapters_for_cd(c.chapters, WAV, CD_LIMIT_SECONDS, CD_FILL_WASTE_THRESHOLD_SECONDS, nullptr,
                                 SilencesAt{c.silences, &calls});
        EXPECT_EQ(got.groups, c.groups) << c.name;
        EXPECT_EQ(got.warnings, c.warnings) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST(PackChaptersForCd, EveryCdWithinTheLimitAndNothingLost) {
    // Many chapters of awkward lengths: ranges stay contiguous, in order, and no CD exceeds the limit.
    std::vector<double> lengths;
    lengths.reserve(60);
    // Lengths run from 37 to at most 2936 s, so each chapter fits an empty CD and a split can come
    // only from the threshold rule. Sixty chapters also stay below the track limit, which would
    // add warnings of its own.
    for (int i = 0; i < 60; ++i) lengths.push_back(37.0 + (i * 997 % 2900));
    const auto chapters = chapters_of_lengths(lengths);
    std::vector<FinderCall> calls;
    const Packing<CdPiece> got = pack_chapters_for_cd(chapters, WAV, CD_LIMIT_SECONDS, CD_FILL_WASTE_THRESHOLD_SECONDS,
                                                      nullptr, SilencesAt{{}, &calls});
    // Kept across CDs, so a piece lost, repeated or out of order at a CD change shows up as well
    // as one inside a CD.
    double expected_start = 0.0;
    for (std::size_t cd = 0; cd < got.groups.size(); ++cd) {
        double total = 0.0;
        for (const CdPiece& p : got.groups[cd]) {
            EXPECT_DOUBLE_EQ(p.start, expected_start);
            expected_start = p.end;
            total += p.duration();
        }
        // The slack absorbs rounding from adding up the piece lengths.
        EXPECT_LE(total, CD_LIMIT_SECONDS + 1e-6);
        // Only a CD followed by a whole chapter may leave more than the threshold unused.
        if (cd + 1 < got.groups.size() && CD_LIMIT_SECONDS - total > CD_FILL_WASTE_THRESHOLD_SECONDS) {
            // Index 0 marks the first piece of a chapter, so the next CD must not open with the
            // rest of a split one.
            EXPECT_EQ(got.groups[cd + 1].front().continuation_index, 0) << cd;
        }
    }
    EXPECT_DOUBLE_EQ(expected_start, chapters.back().end);
    // This finder has no silences, so each call ends in a cut at the target and must leave exactly
    // one warning.
    EXPECT_EQ(got.warnings.size(), static_cast<qsizetype>(calls.size()));
}

TEST(PackChaptersForCd, TrackLimitClosesTheCd) {
    // ADD_FAILURE records the failure without leaving the lambda, so a result still has to be
    // returned.
    const auto never = [](const QString&, double, double, double) -> CutResult {
        ADD_FAILURE() << "no split expected";
        return {};
    };
    // 120 short chapters: 99 on CD1, the rest on CD2.
    {
        const Packing<CdPiece> got =
            pack_chapters_for_cd(chapters_of_lengths(std::vector<double>(120, 10.0)), WAV, CD_LIMIT_SECONDS,
                                 CD_FILL_WASTE_THRESHOLD_SECONDS, nullptr, never);
        // Stops here if the count is wrong, because the lines below index both groups.
        ASSERT_EQ(got.groups.size(), 2u);
        EXPECT_EQ(got.groups[0].size(), 99u);
        EXPECT_EQ(got.groups[1].size(), 21u);
        EXPECT_EQ(got.groups[1].front().chapter_number, 100);
        // CD numbers in the warning start at 1.
        EXPECT_EQ(got.warnings, QStringList{detail::track_limit_warning(1)});
    }
    // A full set of tracks closes the CD before the 900-second rule would split the next chapter.
    {
        // The 99 tracks take just 990 s, so the track count and not the time sends chapter 100 to
        // CD2. It lands there whole, from 990 to 3990 with index 0.
        std::vector<double> lengths(99, 10.0);
        lengths.push_back(3000.0);
        const Packing<CdPiece> got = pack_chapters_for_cd(chapters_of_lengths(lengths), WAV, CD_LIMIT_SECONDS,
                                                          CD_FILL_WASTE_THRESHOLD_SECONDS, nullptr, never);
        ASSERT_EQ(got.groups.size(), 2u);
        const std::vector<CdPiece> second = {{100, 990, 3990, 0}};
        EXPECT_EQ(got.groups[1], second);
        EXPECT_EQ(got.warnings, QStringList{detail::track_limit_warning(1)});
    }
    // Exactly 99 pieces: one CD, no warning.
    {
        const Packing<CdPiece> got =
            pack_chapters_for_cd(chapters_of_lengths(std::vector<double>(99, 10.0)), WAV, CD_LIMIT_SECONDS,
                                 CD_FILL_WASTE_THRESHOLD_SECONDS, nullptr, never);
        EXPECT_EQ(got.groups.size(), 1u);
        EXPECT_TRUE(got.warnings.isEmpty());
    }
}

TEST(PackChaptersForCd, ErrorsOfTheCutFinderPassThrough) {
    // Chapter 1 leaves 1740 s and chapter 2 needs 2500, so the finder is certain to be asked. A
    // cancel must come out as an exception and not be taken for "no silence found", which would go
    // on with a cut at the target.
    const auto cancelled = [](const QString&, double, double, double) -> CutResult { throw ProcessCancelled(); };
    EXPECT_THROW(pack_chapters_for_cd(chapters_of_lengths({3000, 2500}), WAV, CD_LIMIT_SECONDS,
                                      CD_FILL_WASTE_THRESHOLD_SECONDS, nullptr, cancelled),
                 ProcessCancelled);
}

TEST(CdPieceBaseName, NamesTable) {
    // The number is padded with zeros to the width but never shortened: 123 at width 2 stays 123.
    // Index 0 adds nothing, index 1 adds the bare suffix, and from 2 on the index follows it. The
    // largest 64-bit number shows that nothing is narrowed on the way.
    const std::vector<std::tuple<CdPiece, int, const char*>> cases = {
        {{3, 0, 1, 0}, 2, "03"},       {{3, 0, 1, 1}, 2, "03_続き"},
        {{3, 0, 1, 2}, 2, "03_続き2"}, {{3, 0, 1, 11}, 2, "03_続き11"},
        {{123, 0, 1, 0}, 2, "123"},    {{0, 0, 1, 0}, 1, "0"},
        {{7, 0, 1, 0}, 4, "0007"},     {{9223372036854775807LL, 0, 1, 1}, 3, "9223372036854775807_続き"},
    };
    for (const auto& [piece, width, name] : cases) EXPECT_EQ(detail::cd_piece_base_name(piece, width), u(name)) << name;
    EXPECT_EQ(CD_FILL_DIR_NAME, u("すきま埋め版"));
}

class PackChaptersRealSilences : public TempDirTest {};

// Tone with two short silences (midpoints 20.5 and 75.5 s), with a small CD so the file stays cheap.
TEST_F(PackChaptersRealSilences, CutsAtTheSilenceNearestBeforeTheTarget) {
    // Spaces, both kinds of quotes and Japanese characters in the name check that such a path gets
    // through the making of the file and the search.
    const QString wav = path(u("朗読 'テスト' \"録音\".wav"));
    // The parts add up to 20 + 1 + 54 + 1 + 54 = 130 s, the end of the last chapter in both
    // layouts below.
    hakowake::test::make_tone_with_gaps(wav, {{20, false}, {1, true}, {54, false}, {1, true}, {54, false}});
    // Limit 100, threshold 20: after chapter 1 (60 s) 40 s remain, so chapter 2 is split at or before 100 s.
    const std::vector<ChapterSegment> chapters = {{0, 60, 1}, {60, 130, 2}};
    const Packing<CdPiece> got = pack_chapters_for_cd(chapters, wav, 100.0, 20.0);
    ASSERT_EQ(got.groups.size(), 2u) << got.warnings.join(u("\n")).toStdString();
    ASSERT_EQ(got.groups[0].size(), 2u);
    EXPECT_EQ(got.groups[0][0], (CdPiece{1, 0, 60, 0}));
    // The silence at 20.5 s lies before the chapter's start at 60, which leaves 75.5. Detected
    // edges are not exact, hence the tolerance; the next piece must still start at exactly the
    // same cut.
    EXPECT_NEAR(got.groups[0][1].end, 75.5, 0.1);
    ASSERT_EQ(got.groups[1].size(), 1u);
    EXPECT_EQ(got.groups[1][0].continuation_index, 1);
    EXPECT_DOUBLE_EQ(got.groups[1][0].start, got.groups[0][1].end);
    EXPECT_TRUE(got.warnings.isEmpty());

    // The same chapter without a silence between its start + 5 s and the target: cut at the target.
    const std::vector<ChapterSegment> tight = {{0, 72, 1}, {72, 130, 4}};
    const Packing<CdPiece> mechanical = pack_chapters_for_cd(tight, wav, 100.0, 20.0);
    ASSERT_EQ(mechanical.groups.size(), 2u);
    EXPECT_EQ(mechanical.groups[0][1], (CdPiece{4, 72, 100, 0}));
    EXPECT_EQ(mechanical.warnings, QStringList{fill_warning(4, "28秒")});
}

TEST_F(PackChaptersRealSilences, CancelStopsTheSearch) {
    const QString wav = path(u("a.wav"));
    hakowake::test::make_audio(wav, u("sine=frequency=440"), 130);
    CancelEvent cancel;
    // Set before the call, so the result does not depend on timing. The 40 s left exceed the
    // threshold of 20, so this layout needs a search and the cancel event has to reach it.
    cancel.set();
    EXPECT_THROW(pack_chapters_for_cd({{0, 60, 1}, {60, 130, 2}}, wav, 100.0, 20.0, &cancel), ProcessCancelled);
}

}  // namespace
