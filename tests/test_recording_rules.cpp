/*
 * Checks the decisions made around a recording run: which kind of run starts, whether inputs may
 * skip re-encoding, and how a failed model load is worded. The run and joining tests walk a table
 * that pairs inputs with the expected result. Audio formats come from a callback that looks them
 * up in the table, so the joining test can also count how many were requested.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/failure_text.h"
#include "core/recording_rules.h"

using namespace hakowake;

namespace {

TEST(RunKind, MusicFirstThenJoiningOnlyWithMoreThanOneFile) {
    struct Case {
        RunMode mode;
        bool combine;
        qsizetype files;
        RunKind kind;
    };
    // Music wins whatever the other two values are. Joining needs at least two files, so a single
    // reading with combine on still runs one_by_one.
    const std::vector<Case> cases = {
        {RunMode::music, true, 3, RunKind::music},         {RunMode::music, false, 1, RunKind::music},
        {RunMode::reading, true, 2, RunKind::joined},      {RunMode::reading, true, 1, RunKind::one_by_one},
        {RunMode::reading, false, 3, RunKind::one_by_one},
    };
    // A failure prints both values without a separator: "13" means combine on, three files.
    for (const Case& c : cases) EXPECT_EQ(run_kind(c.mode, c.combine, c.files), c.kind) << c.combine << c.files;
}

TEST(DirectUse, ExtensionsInAnyCase) {
    for (const char* yes : {"a.aac", "a.M4A", "/x/b.mp3", "c.ogg", "d.FLAC", "e.wav"})
        EXPECT_TRUE(detail::can_skip_reencode(QString::fromUtf8(yes))) << yes;
    // Only the last extension counts, and a name that is nothing but ".mp3" has none.
    for (const char* no : {"a.mp4", "b.mkv", "c", ".mp3", "d.mp3.txt"})
        EXPECT_FALSE(detail::can_skip_reencode(QString::fromUtf8(no))) << no;
}

TEST(DirectUse, JoinedRunDecidesInOrderAndAsksFormatsOnlyWhenNeeded) {
    const AudioFormat mp3{"mp3", 44100, 2};
    const AudioFormat mono{"mp3", 44100, 1};
    struct Case {
        const char* name;
        QStringList inputs;
        bool skip;
        std::vector<std::optional<AudioFormat>> formats;
        JoinedDirectUse expected;
        int asked;  // formats read
    };
    // The video row also has mixed extensions, yet expects not_requested, which fixes the order of
    // the checks. In "channels" the second format already differs, so the third is not asked for.
    const std::vector<Case> cases = {
        {"same", {"a.mp3", "b.MP3"}, true, {mp3, mp3}, JoinedDirectUse::direct, 2},
        {"option off", {"a.mp3", "b.mp3"}, false, {mp3, mp3}, JoinedDirectUse::not_requested, 0},
        {"a video", {"a.mp3", "b.mp4"}, true, {mp3, mp3}, JoinedDirectUse::not_requested, 0},
        {"extensions", {"a.mp3", "b.wav"}, true, {mp3, mp3}, JoinedDirectUse::mixed_extensions, 0},
        {"channels", {"a.mp3", "b.mp3", "c.mp3"}, true, {mp3, mono, mp3}, JoinedDirectUse::mixed_formats, 2},
        {"unreadable", {"a.mp3", "b.mp3"}, true, {std::nullopt, mp3}, JoinedDirectUse::mixed_formats, 1},
    };
    for (const Case& c : cases) {
        int asked = 0;
        const JoinedDirectUse use = joined_direct_use(c.inputs, c.skip, [&](qsizetype i) {
            ++asked;
            return c.formats[static_cast<std::size_t>(i)];
        });
        EXPECT_EQ(use, c.expected) << c.name;
        // Reading every format would give the same result but fail here.
        EXPECT_EQ(asked, c.asked) << c.name;
    }
    EXPECT_EQ(joined_direct_use_message(JoinedDirectUse::mixed_extensions),
              "結合対象の拡張子が揃っていないため、WAVに変換して結合します。");
    EXPECT_EQ(joined_direct_use_message(JoinedDirectUse::mixed_formats),
              "結合対象の音声フォーマットが揃っていないため、WAVに変換して結合します。");
    EXPECT_TRUE(joined_direct_use_message(JoinedDirectUse::direct).isEmpty());
}

TEST(ModelLoadFailure, JapaneseHeadlineNamesTheFolderThenTheDetail) {
    EXPECT_EQ(
        model_load_failure_message("音声認識AIモデルを読み込めません", "/m/whisper-small", "model.bin: bad shape"),
        "音声認識AIモデルを読み込めません: /m/whisper-small\n詳細: model.bin: bad shape");
    // An empty detail drops the line break and the label too.
    EXPECT_EQ(model_load_failure_message("読み込めません", "/m", ""), "読み込めません: /m");
}

}  // namespace
