// The decision of marker verification from scores alone: a table of score vectors and the place of
// the marker, with no model and no transcript.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/chapters/marker_recovery_internal.h"

using namespace hakowake::detail;

namespace {

// Feeds hand-written scores to the two decision functions, so their rules can be checked without
// audio or a model. Each table row pairs an input with the expected result, and one loop per table
// runs the rows and names the failing one. The first half covers a marker already heard, which has
// to be beaten by an alternative; the second covers an opening where a marker may have been
// missed. Minus infinity stands for a spelling without a score: it loses to every finite score and
// stays minus infinity when a bonus is added.
constexpr double kUnscored = -std::numeric_limits<double>::infinity();

struct Case {
    const char* what;
    // Each entry holds the score, the score of the kanji spelling and whether this is the expected
    // number. Index 0 is what the other entries have to beat.
    std::vector<ScoredAlternative> alternatives;  // the first is the marker as heard
    MarkerContext context;
    // Index of the highest value after bonuses. An exact tie keeps the earlier index, so two
    // alternatives at -8.0 behind a heard -10.0 give 1, not 2.
    std::size_t best;
    // Separate from best: an alternative can lead and still not replace what was heard. At -9.01
    // against -10.0 it leads by 0.99, so best is 1 but correct is false.
    bool correct;
    // The strongest alternative to what was heard. It equals best when an alternative leads, is
    // the closest challenger when index 0 leads, and is 0 when there is nothing else to compare.
    std::size_t runner;
    // One flag per alternative, set where the kanji spelling supplied the value. In the rows this
    // happens only in mid-sentence and only where that spelling scores higher.
    std::vector<bool> kanji;
};

TEST(MarkerDecision, ScoreTable) {
    const MarkerContext after_pause{};
    // The flags are positional: mid-sentence, the same heading following, a repeat, and numbering
    // that leads on to the next marker. Reordering the fields of the context would silently change
    // what these rows test.
    const MarkerContext mid_sentence{true, false, false, false};
    const MarkerContext heading_follows{true, true, false, false};
    const MarkerContext repeat{false, false, true, false};
    const MarkerContext leads_on{false, false, false, true};
    // With the bridging bonus of 4, -12.5 becomes -8.5 and beats -10.0 by 1.5, enough to correct.
    // With the ordinary bonus of 1 it becomes -11.5 and loses. A repeat or a following heading
    // needs no margin, only a strictly better value, so leads of 0.1 and 0.01 suffice there.
    const std::vector<Case> cases = {
        {"a winner by the margin is taken",
         {{-10.0, kUnscored, false}, {-9.0, kUnscored, false}},
         after_pause,
         1,
         true,
         1,
         {false, false}},
        {"a winner by less than the margin is not",
         {{-10.0, kUnscored, false}, {-9.01, kUnscored, false}},
         after_pause,
         1,
         false,
         1,
         {false, false}},
        {"the expected number's bonus carries it over the margin",
         {{-10.0, kUnscored, false}, {-10.0, kUnscored, true}},
         after_pause,
         1,
         true,
         1,
         {false, false}},
        {"the heard number, when expected, gets the bonus itself",
         {{-10.0, kUnscored, true}, {-9.5, kUnscored, false}},
         after_pause,
         0,
         false,
         1,
         {false, false}},
        {"a bridging number gets the larger bonus",
         {{-10.0, kUnscored, false}, {-12.5, kUnscored, true}},
         leads_on,
         1,
         true,
         1,
         {false, false}},
        {"the same number without the numbering ahead only the smaller",
         {{-10.0, kUnscored, false}, {-12.5, kUnscored, true}},
         after_pause,
         0,
         false,
         1,
         {false, false}},
        {"a repeat gives way to any better number",
         {{-10.0, kUnscored, false}, {-9.9, kUnscored, false}},
         repeat,
         1,
         true,
         1,
         {false, false}},
        {"a repeat stays on a tie",
         {{-10.0, kUnscored, false}, {-10.0, kUnscored, false}},
         repeat,
         0,
         false,
         1,
         {false, false}},
        {"in mid-sentence each counts with its better spelling",
         {{-12.0, -11.0, false}, {-14.0, -9.5, false}},
         mid_sentence,
         1,
         true,
         1,
         {true, true}},
        {"in mid-sentence the kanji spelling does not help what scores lower in it",
         {{-10.0, -11.0, false}, {-10.5, -13.0, false}},
         mid_sentence,
         0,
         false,
         1,
         {false, false}},
        {"after a pause the kanji spelling is not counted",
         {{-12.0, -1.0, false}, {-11.5, -1.0, false}},
         after_pause,
         1,
         false,
         1,
         {false, false}},
        {"a heading following takes any better similar word, and no bonus",
         {{-10.0, kUnscored, true}, {-9.99, kUnscored, false}},
         heading_follows,
         1,
         true,
         1,
         {false, false}},
        {"the best of several wins, the runner comes closest",
         {{-10.0, kUnscored, false}, {-9.5, kUnscored, false}, {-8.0, kUnscored, false}, {-9.0, kUnscored, false}},
         after_pause,
         2,
         true,
         2,
         {false, false, false, false}},
        {"the first of equals stays best",
         {{-10.0, kUnscored, false}, {-8.0, kUnscored, false}, {-8.0, kUnscored, false}},
         after_pause,
         1,
         true,
         1,
         {false, false, false}},
        {"nothing scored: what was heard stands",
         {{kUnscored, kUnscored, false}, {kUnscored, kUnscored, true}},
         leads_on,
         0,
         false,
         1,
         {false, false}},
        {"only what was heard", {{-10.0, kUnscored, false}}, after_pause, 0, false, 0, {false}},
    };
    for (const Case& c : cases) {
        const MarkerDecision d = decide_marker(c.alternatives, c.context);
        EXPECT_EQ(d.best, c.best) << c.what;
        EXPECT_EQ(d.correct, c.correct) << c.what;
        EXPECT_EQ(d.runner, c.runner) << c.what;
        EXPECT_EQ(d.kanji, c.kanji) << c.what;
        // Only the length is checked here; the test below compares the values themselves.
        ASSERT_EQ(d.value.size(), c.alternatives.size()) << c.what;
    }
}

// The values carry the bonuses: the expected number 1 more, a bridging one 4.
TEST(MarkerDecision, ValuesCarryTheBonuses) {
    // Equal raw scores, so any difference between the two values is the bonus alone.
    const std::vector<ScoredAlternative> alternatives = {{-10.0, kUnscored, false}, {-10.0, kUnscored, true}};
    EXPECT_EQ(decide_marker(alternatives, {}).value, (std::vector<double>{-10.0, -10.0 + EXPECTED_BONUS}));
    // The bridging bonus replaces the expected one and is not added to it: the value is -6.0, not
    // -5.0.
    EXPECT_EQ(decide_marker(alternatives, {false, false, false, true}).value,
              (std::vector<double>{-10.0, -10.0 + BRIDGING_BONUS}));
    EXPECT_EQ(decide_marker(alternatives, {true, false, false, true}).value,
              (std::vector<double>{-10.0, -10.0 + EXPECTED_BONUS}));  // no bridging in mid-sentence
}

}  // namespace

namespace {

// Token scores of one text: `tokens` tokens of `each`.
std::vector<float> tokens(std::size_t count, float each) { return std::vector<float>(count, each); }

struct OpeningCase {
    const char* what;
    // In order: token scores of the candidates, those of the other numbers, the free transcription
    // if there is one, then flags for the first candidate being expected, the ending heard, a
    // fixed phrase and, where given, the one missing number.
    OpeningScores scores;
    // Index among the candidates only; the other numbers can block a result but are never chosen.
    // It is set even when heard is false.
    std::size_t best;
    bool heard;
};

TEST(OpeningDecision, ScoreTable) {
    // In the last row the free transcription averages -0.6 over its four tokens, which would beat
    // the candidate's -1.0. Over the first two, as many as the candidate has, it averages -1.2 and
    // loses. Without that cut, easy later tokens would hide a heading.
    const std::vector<OpeningCase> cases = {
        {"a clear heading is put in",
         {{tokens(4, -1.0f)}, {tokens(4, -2.0f)}, tokens(4, -3.0f), false, false, false},
         0,
         true},
        {"below the lowest score nothing is heard",
         {{tokens(4, -2.8f)}, {tokens(4, -4.0f)}, tokens(4, -4.0f), false, false, false},
         0,
         false},
        {"too close to another number",
         {{tokens(4, -1.0f)}, {tokens(4, -1.4f)}, tokens(4, -3.0f), false, false, false},
         0,
         false},
        {"the free transcription scores better",
         {{tokens(4, -1.5f)}, {tokens(4, -3.0f)}, tokens(4, -1.0f), false, false, false},
         0,
         false},
        {"with the ending heard the free transcription does not count",
         {{tokens(4, -1.5f)}, {tokens(4, -3.0f)}, tokens(4, -1.0f), false, true, false},
         0,
         true},
        {"nothing heard there: no free transcription to beat",
         {{tokens(4, -1.5f)}, {tokens(4, -3.0f)}, std::nullopt, false, false, false},
         0,
         true},
        {"a fixed phrase must beat the free transcription clearly",
         {{tokens(4, -1.0f)}, {}, tokens(4, -1.4f), false, false, true},
         0,
         false},
        {"and is put in when it does", {{tokens(4, -1.0f)}, {}, tokens(4, -1.6f), false, false, true}, 0, true},
        {"the expected number holds against a little better one",
         {{tokens(4, -1.2f), tokens(4, -1.0f)}, {tokens(4, -3.0f)}, std::nullopt, true, false, false},
         0,
         true},
        {"without the bonus the better one wins",
         {{tokens(4, -1.2f), tokens(4, -1.0f)}, {tokens(4, -3.0f)}, std::nullopt, false, false, false},
         1,
         true},
        {"the one number missing between two markers need only lead the others",
         {{tokens(4, -1.0f)}, {tokens(4, -1.4f)}, tokens(4, -3.0f), true, false, false, true},
         0,
         true},
        {"but must lead them",
         {{tokens(4, -1.4f)}, {tokens(4, -1.0f)}, tokens(4, -3.0f), true, false, false, true},
         0,
         false},
        {"and still clear the lowest score and the free transcription",
         {{tokens(4, -2.8f)}, {tokens(4, -4.0f)}, tokens(4, -4.0f), true, false, false, true},
         0,
         false},
        {"another candidate that wins needs the whole margin",
         {{tokens(4, -2.5f), tokens(4, -1.0f)}, {tokens(4, -1.4f)}, tokens(4, -3.0f), true, false, false, true},
         1,
         false},
        {"the free transcription is measured over as many tokens as the best",
         {{tokens(2, -1.0f)}, {tokens(2, -3.0f)}, std::vector<float>{-1.2f, -1.2f, 0.0f, 0.0f}, false, false, false},
         0,
         true},
    };
    for (const OpeningCase& c : cases) {
        const OpeningDecision d = decide_opening(c.scores);
        EXPECT_EQ(d.best, c.best) << c.what;
        EXPECT_EQ(d.heard, c.heard) << c.what;
    }
}

// A glance clears when any candidate comes up to the floor, over its mean per token.
TEST(OpeningDecision, AGlanceClearsWhenAnyCandidateReachesTheFloor) {
    // Reaching the floor exactly is enough, and the weak first candidate does not pull the second
    // one down.
    EXPECT_TRUE(glance_clears({tokens(3, -5.0f), tokens(2, static_cast<float>(GLANCE_FLOOR))}));
    EXPECT_TRUE(glance_clears({std::vector<float>{-6.0f, -1.0f}}));  // a mean of -3.5
    // Together with the line above, this places the floor above -3.6 and no higher than -3.5.
    EXPECT_FALSE(glance_clears({tokens(3, -3.6f), tokens(4, -4.0f)}));
    // An empty candidate has no mean. Taken as 0 it would pass the floor.
    EXPECT_FALSE(glance_clears({{}}));  // a candidate without tokens says nothing
}

}  // namespace
