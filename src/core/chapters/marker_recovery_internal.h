// The decisions of marker recovery, apart from the model that scores and the transcript they
// change: which spelling of a recognised marker wins, and whether an opening holds a missed marker,
// given what the texts scored and what the numbering around them says.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace hakowake::detail {

// An alternative replaces the marker as heard when its value is higher by CORRECTION_MARGIN; the
// number the numbering expects there is given EXPECTED_BONUS, or BRIDGING_BONUS when it also leads
// on to the next heading said on its own (the numbering supports it from both sides; the number
// heard there fits neither).
constexpr double CORRECTION_MARGIN = 1.0;
constexpr double EXPECTED_BONUS = 1.0;
constexpr double BRIDGING_BONUS = 4.0;

// One way a recognised marker may have been said, with what it scored. The first of a list is the
// marker as it was heard.
struct ScoredAlternative {
    // Summed log-probability of the words around it with this marker in digits, and in kanji
    // numerals (scored only in mid-sentence); minus infinity when not scored.
    double digits = -std::numeric_limits<double>::infinity();
    double kanji = -std::numeric_limits<double>::infinity();
    bool expected = false;  // the template's own ending and the number the numbering expects here
};

// Where the marker stands.
struct MarkerContext {
    bool mid_sentence = false;
    // In mid-sentence, with the same number said on its own soon after: the heading is the expected
    // one, and a similar word replaces this marker whenever it scores better.
    bool heading_follows = false;
    // After a pause, again soon after the same number said on its own: the next heading misheard,
    // more likely, and a number the numbering supports replaces it whenever it scores better.
    bool repeat = false;
    // The number after the expected one is that of the next marker said on its own.
    bool expected_leads_on = false;
};

struct MarkerDecision {
    std::vector<double> value;  // each alternative's score with its bonus
    std::vector<bool> kanji;    // whether it counted as spelled in kanji numerals
    std::size_t best = 0;       // the winner; 0 when what was heard stands
    std::size_t runner = 0;     // the alternative that came closest to the one heard, for the trace
    bool correct = false;       // the winner replaces what was heard
};

// Decides from the scores alone: no model and no transcript.
MarkerDecision decide_marker(const std::vector<ScoredAlternative>& alternatives, const MarkerContext& context);

// A recovered marker beats the best other number by this much (mean log-probability per token), and
// the free transcription of the same opening by MARGIN_OVER_FREE; below MIN_SCORE it is not heard at
// all. With the base model on noisy synthetic readings, the right number at a heading scored -0.2 to
// -2.0 and led the other numbers by 0.65 or more; ordinary sentence openings scored -2.8 to -4.5.
// Headings garbled beyond recognition (MP3 at 16 kbit/s, a high and fast voice) scored down to -2.65
// and still cleared the margins, which sentence openings scoring that high did not.
constexpr double MARGIN_OVER_NUMBERS = 0.5;
// Where the markers around the opening miss exactly one number (a 5 between a 4 and a 6), that
// number is the only one a heading there can have: it need only lead the other numbers.
constexpr double MARGIN_OVER_NUMBERS_FILLING_GAP = 0.0;
constexpr double MARGIN_OVER_FREE = 0.0;
constexpr double MIN_SCORE = -2.7;
// A fixed phrase has no other numbers to be measured against, so it must beat the free text clearly.
constexpr double FIXED_PHRASE_MARGIN_OVER_FREE = 0.5;

// What the texts of an opening scored, token by token.
struct OpeningScores {
    std::vector<std::vector<float>> candidates;  // the markers that may open there, the expected one first
    std::vector<std::vector<float>> others;      // numbers that should not
    std::optional<std::vector<float>> free;      // the free transcription there, when anything was heard
    bool first_expected = false;                 // candidates[0] is the number the numbering expects
    bool ending_heard = false;                   // the free transcription shows the template's ending at its start
    bool fixed_phrase = false;                   // a template without N
    bool first_fills_gap = false;  // candidates[0] is also the one number missing between the markers around
};

struct OpeningDecision {
    std::size_t best = 0;  // the candidate that scored best, the expected one given EXPECTED_BONUS
    double best_score = -std::numeric_limits<double>::infinity();  // its mean
    std::optional<std::size_t> best_other;                         // the other number that scored best
    double best_other_score = -std::numeric_limits<double>::infinity();
    double free_score = -std::numeric_limits<double>::infinity();  // over as many tokens as the best
    bool heard = false;                                            // the best candidate is put in
};

// Decides from the scores alone; there is at least one candidate.
OpeningDecision decide_opening(const OpeningScores& scores);

// Before an opening is scored whole, its candidates are scored against its first GLANCE_SECONDS
// alone (a marker is said within them, at a slow pace too), which costs about half as much; where
// the best of them stays below GLANCE_FLOOR (mean log-probability per token) no marker opens there.
// With the base model on the hard sets (174 openings), those where a marker was recovered glanced
// -3.04 at the lowest, and 82 of the 115 that held no heading glanced below the floor.
constexpr double GLANCE_SECONDS = 1.5;
constexpr double GLANCE_FLOOR = -3.5;
bool glance_clears(const std::vector<std::vector<float>>& candidates);

// The sum of a text's token scores; minus infinity for no tokens.
double total(const std::vector<float>& v);
// The mean of the first `count` of them; minus infinity for none.
double mean(const std::vector<float>& v, std::size_t count = std::numeric_limits<std::size_t>::max());

}  // namespace hakowake::detail
