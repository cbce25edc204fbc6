#include <algorithm>

#include "core/chapters/marker_recovery_internal.h"

namespace hakowake::detail {

double total(const std::vector<float>& v) {
    double sum = 0;
    for (const float x : v) sum += x;
    return v.empty() ? -std::numeric_limits<double>::infinity() : sum;
}

double mean(const std::vector<float>& v, std::size_t count) {
    const std::size_t n = std::min(count, v.size());
    if (n == 0) return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    return sum / static_cast<double>(n);
}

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

OpeningDecision decide_opening(const OpeningScores& scores) {
    OpeningDecision decision;
    // The candidates differ in the number only; the next number is the one the numbering expects.
    const std::vector<std::vector<float>>& candidates = scores.candidates;
    for (std::size_t c = 1; c < candidates.size(); ++c)
        if (total(candidates[c]) >
            total(candidates[decision.best]) + (decision.best == 0 && scores.first_expected ? EXPECTED_BONUS : 0.0))
            decision.best = c;
    decision.best_score = mean(candidates[decision.best]);
    for (std::size_t o = 0; o < scores.others.size(); ++o) {
        const double value = mean(scores.others[o]);
        if (value > decision.best_other_score) {
            decision.best_other_score = value;
            decision.best_other = o;
        }
    }
    if (scores.free) decision.free_score = mean(*scores.free, candidates[decision.best].size());
    const double free_margin = scores.fixed_phrase ? FIXED_PHRASE_MARGIN_OVER_FREE : MARGIN_OVER_FREE;
    const double number_margin =
        decision.best == 0 && scores.first_fills_gap ? MARGIN_OVER_NUMBERS_FILLING_GAP : MARGIN_OVER_NUMBERS;
    decision.heard = decision.best_score >= MIN_SCORE &&
                     decision.best_score - decision.best_other_score >= number_margin &&
                     (scores.ending_heard || decision.best_score - decision.free_score >= free_margin);
    return decision;
}

bool glance_clears(const std::vector<std::vector<float>>& candidates) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [](const std::vector<float>& c) { return mean(c) >= GLANCE_FLOOR; });
}

}  // namespace hakowake::detail
