#include <algorithm>

#include "core/marker_recovery_internal.h"

namespace hakowake::detail {

MarkerDecision decide_marker(const std::vector<ScoredAlternative>& alternatives, const MarkerContext& context) {
    MarkerDecision decision;
    decision.value.assign(alternatives.size(), -std::numeric_limits<double>::infinity());
    decision.kanji.assign(alternatives.size(), false);
    for (std::size_t k = 0; k < alternatives.size(); ++k) {
        const ScoredAlternative& a = alternatives[k];
        // A similar word is mostly written with kanji numerals (「第三者」), a marker in text with
        // digits (「第3章」): each counts with its better spelling.
        decision.kanji[k] = context.mid_sentence && a.kanji > a.digits;
        const double heard = decision.kanji[k] ? a.kanji : a.digits;
        const bool expected_here = a.expected && !context.heading_follows;
        const bool bridging = expected_here && !context.mid_sentence && context.expected_leads_on;
        decision.value[k] = heard + (bridging ? BRIDGING_BONUS : expected_here ? EXPECTED_BONUS : 0.0);
        if (k > 0 && decision.value[k] > decision.value[decision.best]) decision.best = k;
    }
    decision.correct = decision.best > 0 && decision.value[decision.best] - decision.value[0] >=
                                                (context.heading_follows || context.repeat ? 0.0 : CORRECTION_MARGIN);
    if (alternatives.empty()) return decision;
    decision.runner = std::min<std::size_t>(1, alternatives.size() - 1);
    for (std::size_t k = 1; k < alternatives.size(); ++k)
        if (decision.value[k] > decision.value[decision.runner]) decision.runner = k;
    return decision;
}

}  // namespace hakowake::detail
