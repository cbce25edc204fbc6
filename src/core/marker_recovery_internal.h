// The decision of marker verification, apart from the model that scores and the transcript it
// rewrites: which spelling of a recognised marker wins, given what each alternative scored and what
// the numbering around it says.
#pragma once

#include <cstddef>
#include <limits>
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

}  // namespace hakowake::detail
