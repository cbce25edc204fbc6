// CD packing: the text helpers, the in-order and reordered packers, the silence search and
// writing a placed piece.
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <filesystem>

#include "core/audio/audio_io.h"
#include "core/cd_pack.h"
#include "core/fs_util.h"
#include "core/runs/music_run.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

TEST(TextHelpers, FormatDuration) {
    const std::vector<std::pair<double, const char*>> cases = {
        {3725.9, "1時間2分5秒"}, {60, "1分0秒"},        {59.99, "59秒"}, {0, "0秒"}, {-5, "0秒"},
        {3600, "1時間0分0秒"},   {4740, "1時間19分0秒"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), QString::fromUtf8(text)) << seconds;
}

TEST(TextHelpers, ResolveFilenameAndContinuations) {
    EXPECT_EQ(resolve_filename(QStringLiteral("03"), {}), QStringLiteral("03"));
    EXPECT_EQ(resolve_filename(QStringLiteral("03"), {QStringLiteral("03")}), QStringLiteral("03_重複2"));
    EXPECT_EQ(resolve_filename(QStringLiteral("03"), {QStringLiteral("03"), QStringLiteral("03_重複2")}),
              QStringLiteral("03_重複3"));
    EXPECT_EQ(piece_output_name(QStringLiteral("a"), 0), QStringLiteral("a"));
    EXPECT_EQ(piece_output_name(QStringLiteral("a"), 1), QStringLiteral("a_続き"));
    EXPECT_EQ(piece_output_name(QStringLiteral("a"), 2), QStringLiteral("a_続き2"));
}

// Names stay as they are where name order is disc order; otherwise every file of the folder gets its
// position, so that a burning program's name order is the disc's.
TEST(TextHelpers, DiscOrderedNames) {
    const std::vector<std::pair<QStringList, QStringList>> cases = {
        {{"01", "02", "10"}, {"01", "02", "10"}},
        {{"09", "09_続き", "10"}, {"09", "09_続き", "10"}},
        {{"9", "10"}, {"01 9", "02 10"}},  // plain order puts "10" first
        {{"01", "02", "01_重複2", "02_重複2"}, {"01 01", "02 02", "03 01_重複2", "04 02_重複2"}},
        {{"05_続き", "06", "01_重複2"}, {"01 05_続き", "02 06", "03 01_重複2"}},
        {{}, {}},
    };
    for (const auto& [names, written] : cases)
        EXPECT_EQ(disc_ordered_names(names), written) << names.join(' ').toStdString();
}

// A cut finder that never finds a silence, counting its calls.
struct NoSilence {
    int* calls;
    CutResult operator()(const QString&, double target, double, double) const {
        ++*calls;
        return {target, false};
    }
};

std::vector<PackItem> items_of(const std::vector<double>& durations) {
    std::vector<PackItem> items;
    for (std::size_t i = 0; i < durations.size(); ++i)
        items.push_back({QStringLiteral("f%1").arg(i), QStringLiteral("/x/f%1.wav").arg(i), durations[i]});
    return items;
}

// The names on each CD, as "name[start,end)" for split pieces and "name" for whole ones.
std::vector<QStringList> layout(const std::vector<std::vector<FilePiece>>& groups) {
    std::vector<QStringList> out;
    for (const auto& g : groups) {
        QStringList names;
        for (const FilePiece& p : g)
            names << (p.is_whole ? p.output_name()
                                 : QStringLiteral("%1[%2,%3)").arg(p.output_name()).arg(p.start).arg(p.end));
        out.push_back(names);
    }
    return out;
}

TEST(PackFilesForCd, Table) {
    struct Case {
        std::vector<double> durations;
        std::vector<QStringList> expected;
        int warnings;
    };
    const std::vector<Case> cases = {
        {{}, {}, 0},
        {{3000, 2000, 1000}, {{"f0"}, {"f1", "f2"}}, 0},
        {{4740}, {{"f0"}}, 0},
        {{4000, 740}, {{"f0", "f1"}}, 0},
        {{10000, 100}, {{"f0[0,4740)"}, {"f0_続き[4740,9480)"}, {"f0_続き2[9480,10000)", "f1"}}, 2},
    };
    for (const Case& c : cases) {
        int calls = 0;
        const auto packing = pack_files_for_cd(items_of(c.durations), CD_LIMIT_SECONDS, NoSilence{&calls});
        EXPECT_EQ(layout(packing.groups), c.expected);
        EXPECT_EQ(packing.warnings.size(), c.warnings);
        EXPECT_EQ(calls, c.warnings);
    }
}

// Durations measured in samples add up to exactly one CD; rounding in the running total must not
// push the last track onto a second CD, in any of the three packers.
TEST(PackFilesForCd, ExactFitInSamplesIsOneCd) {
    const std::vector<double> durations = {12640001 / 8000.0, 12640004 / 8000.0, 12639995 / 8000.0};
    int calls = 0;
    const auto packing = pack_files_for_cd(items_of(durations), CD_LIMIT_SECONDS, NoSilence{&calls});
    EXPECT_EQ(packing.groups.size(), 1u);
    EXPECT_EQ(calls, 0);
    std::vector<std::pair<QString, double>> named;
    for (const PackItem& item : items_of(durations)) named.emplace_back(item.base_name, item.duration);
    EXPECT_EQ(pack_tracks_reordered(named).size(), 1u);
    // One sample too many still moves on.
    EXPECT_EQ(pack_files_for_cd(items_of({durations[0], durations[1], durations[2] + 1 / 8000.0})).groups.size(), 2u);
}

TEST(PackFilesForCd, MechanicalCutWarningNamesFileAndPosition) {
    int calls = 0;
    const auto packing = pack_files_for_cd({{QStringLiteral("long"), QStringLiteral("/x/long.wav"), 5000}},
                                           CD_LIMIT_SECONDS, NoSilence{&calls});
    ASSERT_EQ(packing.warnings.size(), 1);
    EXPECT_TRUE(packing.warnings[0].startsWith(
        QStringLiteral("long.wav の分割位置付近に無音区間が見つからず、1時間19分0秒地点で")))
        << packing.warnings[0].toStdString();
}

TEST(PackFilesForCd, SilenceCutPlacesRestOnNextCd) {
    // A silence 30 s before the limit: the first part ends there and the rest opens CD2.
    const FindCut finder = [](const QString&, double target, double, double) { return CutResult{target - 30, true}; };
    const auto packing = pack_files_for_cd(items_of({6000, 100}), CD_LIMIT_SECONDS, finder);
    EXPECT_EQ(layout(packing.groups), (std::vector<QStringList>{{"f0[0,4710)"}, {"f0_続き[4710,6000)", "f1"}}));
    EXPECT_TRUE(packing.warnings.isEmpty());
}

TEST(PackFilesForCd, AtMost99TracksPerCd) {
    const auto packing = pack_files_for_cd(items_of(std::vector<double>(150, 10.0)));
    ASSERT_EQ(packing.groups.size(), 2u);
    EXPECT_EQ(packing.groups[0].size(), 99u);
    EXPECT_EQ(packing.groups[1].size(), 51u);
    ASSERT_EQ(packing.warnings.size(), 1);
    EXPECT_TRUE(packing.warnings[0].startsWith(QStringLiteral("CD1は99トラック")));
    // Exactly 99 tracks fit without a warning.
    EXPECT_TRUE(pack_files_for_cd(items_of(std::vector<double>(99, 10.0))).warnings.isEmpty());
}

TEST(SplitOversized, EveryPieceAtMostTheLimit) {
    int calls = 0;
    const auto split = split_oversized(items_of({100, 10000, 4740}), CD_LIMIT_SECONDS, NoSilence{&calls});
    ASSERT_EQ(split.pieces.size(), 5u);
    EXPECT_TRUE(split.pieces[0].is_whole);
    EXPECT_EQ(split.pieces[2].output_name(), QStringLiteral("f1_続き"));
    EXPECT_FALSE(split.pieces[3].is_whole);  // the last part of a split file is not whole
    EXPECT_DOUBLE_EQ(split.pieces[3].end, 10000);
    EXPECT_TRUE(split.pieces[4].is_whole);
    EXPECT_EQ(split.warnings.size(), 2);
    for (const auto& p : split.pieces) EXPECT_LE(p.duration(), CD_LIMIT_SECONDS);
}

TEST(PackTracksReordered, FirstFitDecreasingIsStable) {
    using Items = std::vector<std::pair<QString, double>>;
    const Items items = {{"a", 1000}, {"b", 3000}, {"c", 2000}, {"d", 2000}, {"e", 1740}, {"f", 4740}};
    EXPECT_EQ(pack_tracks_reordered(items), (std::vector<QStringList>{{"f"}, {"b", "e"}, {"c", "d"}, {"a"}}));
    EXPECT_TRUE(pack_tracks_reordered({}).empty());
    // A longer item than the limit gets a group no other item joins.
    EXPECT_EQ(pack_tracks_reordered(Items{{"x", 5000}, {"y", 10}}), (std::vector<QStringList>{{"x"}, {"y"}}));
}

TEST(PackTracksReordered, AtMost99TracksPerGroup) {
    std::vector<std::pair<QString, double>> items;
    items.reserve(120);
    for (int i = 0; i < 120; ++i) items.emplace_back(QString::number(i), 5.0);
    QStringList warnings;
    const auto groups = pack_tracks_reordered(items, CD_LIMIT_SECONDS, &warnings);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 99);
    EXPECT_EQ(warnings.size(), 1);
}

TEST(ChooseSilenceCut, CandidatesAndTies) {
    struct Case {
        std::vector<Silence> silences;
        double target, lower, hard_upper;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {{{99.5, 100.5}}, 100, 0, 100, 100.0},      // midpoint exactly at the target
        {{{4.4, 5.4}}, 100, 0, 100, std::nullopt},  // midpoint 4.9 s after the lower bound
        {{{5.0, 5.0}}, 100, 0, 100, 5.0},           // exactly 5 s after it
        {{{10, 60}, {90, 91}}, 100, 0, 100, 90.5},  // the nearer wins over the longer
        {{{100, 102}}, 100, 0, 100, std::nullopt},  // after the target
        {{{50, 52}, {50, 52}}, 100, 0, 100, 51.0}, {{}, 100, 0, 100, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::choose_silence_cut(c.silences, c.target, c.lower, c.hard_upper), c.expected) << c.target;
}

class SilenceSearch : public TempDirTest {};

TEST_F(SilenceSearch, FindsTheLatestSilenceBeforeTheTargetOrGivesUp) {
    const QString wav = path(QStringLiteral("gaps.wav"));
    // Silences centred at 20.5 s and 150.5 s; the target lies at 200 s.
    test::make_tone_with_gaps(wav, {{20, false}, {1, true}, {129, false}, {1, true}, {100, false}}, 4000);
    const CutResult near = find_silence_cut(wav, 200, 0, 250);
    EXPECT_TRUE(near.found);
    EXPECT_NEAR(near.cut, 150.5, 0.1);
    // With the lower bound past the second silence only the mechanical cut remains.
    EXPECT_EQ(find_silence_cut(wav, 200, 152, 250), (CutResult{200, false}));
    // The upper bound caps the search: never a cut after it.
    const CutResult capped = find_silence_cut(wav, 200, 0, 100);
    EXPECT_TRUE(capped.found);
    EXPECT_NEAR(capped.cut, 20.5, 0.1);
}

class WritePiece : public TempDirTest {};

TEST_F(WritePiece, WholeCopyKeepsTimeAndCutsGoThroughTemporaryName) {
    const QString src = path(QStringLiteral("src 'q' 曲.wav"));
    test::make_audio(src, QStringLiteral("sine"), 10.0, 8000, 1);
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(50);
    std::filesystem::last_write_time(fs_path(src), old_time);
    QDir().mkpath(path(QStringLiteral("CD1")));

    const QString whole = path(QStringLiteral("CD1/whole.wav"));
    write_piece({QStringLiteral("whole"), src, 0, 10, 0, true}, whole);
    EXPECT_EQ(std::filesystem::last_write_time(fs_path(whole)), old_time);

    const QString part = path(QStringLiteral("CD1/part.wav"));
    write_piece({QStringLiteral("part"), src, 2, 6.5, 1, false}, part);
    EXPECT_DOUBLE_EQ(get_wav_duration(part), 4.5);
    EXPECT_TRUE(test::entries_with_prefix(path(QStringLiteral("CD1")), QStringLiteral(".tmp_")).isEmpty());
}

TEST_F(WritePiece, FailedOrCancelledCutLeavesNoTemporaryFile) {
    const QString src = path(QStringLiteral("src.mp3"));
    test::make_audio(src, QStringLiteral("sine"), 10.0, 44100, 1);
    QDir().mkpath(path(QStringLiteral("CD1")));
    const QString dest = path(QStringLiteral("CD1/x.mp3"));

    CancelEvent cancel;
    cancel.set();
    EXPECT_THROW(write_piece({QStringLiteral("x"), src, 1, 5, 1, false}, dest, &cancel), ProcessCancelled);
    EXPECT_THROW(write_piece({QStringLiteral("x"), path(QStringLiteral("gone.mp3")), 1, 5, 1, false}, dest),
                 OperationFailure);
    EXPECT_THROW(write_piece({QStringLiteral("x"), path(QStringLiteral("gone.mp3")), 0, 5, 0, true}, dest), OsError);
    EXPECT_TRUE(test::entries_with_prefix(path(QStringLiteral("CD1")), QStringLiteral(".tmp_")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dest));
}

TEST_F(WritePiece, FullDiskLeavesNeitherTemporaryNorTruncatedFile) {
    const QString src = path("big.wav");
    test::make_audio(src, "sine", 60.0, 8000, 1);  // about 1 MB
    QDir().mkpath(path("CD1"));
    const QString dest = path("CD1/big.wav");
    // A file-size limit makes every write past 64 KiB fail, as a full disk does.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = rlim_t{64} * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(write_piece({"big", src, 0, 60, 0, true}, dest), OsError);
    EXPECT_THROW(write_piece({"big", src, 0, 50, 0, false}, dest), OperationFailure);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(QFileInfo::exists(dest));
    EXPECT_TRUE(test::entries_with_prefix(path("CD1"), ".tmp_").isEmpty());
}

}  // namespace
