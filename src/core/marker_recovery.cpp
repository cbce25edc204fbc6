#include "core/marker_recovery.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/cd_pack.h"
#include "core/chapter_detect_internal.h"
#include "core/errors.h"

namespace hakowake {

namespace {

// A scored marker beats the best other number by this much (mean log-probability per token), and the
// free transcription of the same opening by MARGIN_OVER_FREE; below MIN_SCORE it is not heard at all.
// With the base model on noisy synthetic readings, the right number at a heading scored -0.2 to -2.0
// and led the other numbers by 0.65 or more; ordinary sentence openings scored -2.8 to -4.5.
constexpr double MARGIN_OVER_NUMBERS = 0.5;
constexpr double MARGIN_OVER_FREE = 0.0;
constexpr double MIN_SCORE = -2.3;
// A fixed phrase has no other numbers to be measured against, so it must beat the free text clearly.
constexpr double FIXED_PHRASE_MARGIN_OVER_FREE = 0.5;
// The scored stretch starts a little before the first word, whose time may come late.
constexpr double LEAD_SECONDS = 0.3;
// A heading is followed, within this time after its start, by a pause of at least FOLLOWING_PAUSE_SECONDS.
constexpr double HEADING_SECONDS = 3.0;
constexpr double FOLLOWING_PAUSE_SECONDS = 0.5;
// A recognised marker this close to an opening (before it) is that opening's marker.
constexpr double RECOGNISED_NEARBY_SECONDS = 1.0;

struct TemplateParts {
    QString prefix;
    QString suffix;
    bool has_number = false;
    QString phrase;
};

TemplateParts split_template(const QString& chapter_template) {
    TemplateParts parts;
    const qsizetype n = chapter_template.indexOf(QLatin1Char('N'));
    if (n < 0) {
        parts.phrase = chapter_template;
        return parts;
    }
    parts.has_number = true;
    parts.prefix = chapter_template.left(n);
    parts.suffix = chapter_template.mid(n + 1);
    return parts;
}

// 1 -> 一, 12 -> 十二, 305 -> 三百五, as a reader says them (up to 9999; larger as digits).
QString kanji_numeral(ChapterNumber value) {
    static const QString digits = QStringLiteral("〇一二三四五六七八九");
    if (value < 0 || value > 9999) return QString::number(value);
    if (value == 0) return digits.mid(0, 1);
    static const QString units[] = {QString(), QStringLiteral("十"), QStringLiteral("百"), QStringLiteral("千")};
    QString out;
    for (int place = 3; place >= 0; --place) {
        const int p = static_cast<int>(std::pow(10, place));
        const int d = static_cast<int>(value / p % 10);
        if (d == 0) continue;
        if (d > 1 || place == 0) out += digits.at(d);
        out += units[place];
    }
    return out;
}

double mean(const std::vector<float>& v, std::size_t count = std::numeric_limits<std::size_t>::max()) {
    const std::size_t n = std::min(count, v.size());
    if (n == 0) return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    return sum / static_cast<double>(n);
}

struct WordPlace {
    std::size_t segment = 0;
    std::size_t word = 0;
    double start = 0;
    double gap_before = 0;  // silence since the previous word; infinite for the first
};

std::vector<WordPlace> word_places(const std::vector<TranscriptSegment>& segments) {
    std::vector<WordPlace> places;
    double previous_end = -std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < segments.size(); ++s) {
        for (std::size_t w = 0; w < segments[s].words.size(); ++w) {
            const TranscriptWord& word = segments[s].words[w];
            if (normalize_text(word.text).trimmed().isEmpty()) continue;
            places.push_back({s, w, word.start, word.start - previous_end});
            previous_end = std::max(previous_end, word.end);
        }
    }
    return places;
}

void insert_word(TranscriptSegment& segment, std::size_t at, const TranscriptWord& word) {
    QString before;
    for (std::size_t i = 0; i < at; ++i) before += segment.words[i].text;
    if (segment.text.startsWith(before))
        segment.text.insert(before.size(), word.text);
    else
        segment.text.prepend(word.text);
    segment.words.insert(segment.words.begin() + static_cast<std::ptrdiff_t>(at), word);
    segment.start = std::min(segment.start, word.start);
}

}  // namespace

QString marker_prompt(const QString& chapter_template) {
    try {
        build_chapter_pattern(chapter_template);
    } catch (const OperationFailure&) {
        return {};
    }
    const TemplateParts parts = split_template(chapter_template);
    if (!parts.has_number) return parts.phrase + QStringLiteral("。");
    QStringList markers;
    for (int n = 1; n <= 3; ++n) markers << parts.prefix + kanji_numeral(n) + parts.suffix;
    return markers.join(QStringLiteral("、")) + QStringLiteral("。");
}

MarkerRecoveryStats recover_markers(Transcript& transcript, const QString& chapter_template,
                                    const MarkerScorer& score) {
    MarkerRecoveryStats stats;
    if (!score) return stats;
    ChapterPattern pattern;
    try {
        pattern = build_chapter_pattern(chapter_template);
    } catch (const OperationFailure&) {
        return stats;
    }
    const TemplateParts parts = split_template(chapter_template);
    std::vector<ChapterMarker> markers = detect_chapter_boundaries(transcript.segments, pattern);
    const std::vector<WordPlace> places = word_places(transcript.segments);

    struct Insertion {
        WordPlace place;
        TranscriptWord word;
    };
    std::vector<Insertion> insertions;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const WordPlace& opening = places[i];
        if (opening.gap_before < detail::RESUME_PAUSE_SECONDS) continue;
        const double t = opening.start;
        // A heading is said on its own: the reader pauses again soon after it.
        const bool pause_follows =
            std::any_of(places.begin() + static_cast<std::ptrdiff_t>(i) + 1, places.end(),
                        [&](const WordPlace& p) {
                            return p.start <= t + HEADING_SECONDS + detail::RESUME_PAUSE_SECONDS &&
                                   p.gap_before >= FOLLOWING_PAUSE_SECONDS;
                        }) ||
            i + 1 == places.size();
        if (!pause_follows) continue;
        const auto nearby = std::find_if(markers.begin(), markers.end(), [t](const ChapterMarker& m) {
            return m.time >= t - RECOGNISED_NEARBY_SECONDS && m.time < t + detail::OPENING_SECONDS;
        });
        if (nearby != markers.end()) continue;

        // What the numbering so far expects here.
        const ChapterMarker* previous = nullptr;
        const ChapterMarker* next = nullptr;
        for (const ChapterMarker& m : markers) {
            if (m.time < t)
                previous = &m;
            else if (!next)
                next = &m;
        }
        std::vector<QString> candidates;  // the markers that may open here
        std::vector<QString> others;      // numbers that should not
        if (parts.has_number) {
            // A reading opens with its first chapter; before any marker only 1 is expected.
            const ChapterNumber n = previous ? previous->number : 0;
            const ChapterNumber last_candidate = previous ? n + 2 : 1;
            // Spelled in digits: the model scores those better whatever the reader said, and every
            // text scored costs a decoder pass.
            for (ChapterNumber c = n + 1; c <= last_candidate; ++c) {
                if (next && next->number > n && c >= next->number) continue;
                candidates.push_back(parts.prefix + QString::number(c) + parts.suffix);
            }
            if (candidates.empty()) continue;
            for (ChapterNumber d : {n + 4, n + 7}) others.push_back(parts.prefix + QString::number(d) + parts.suffix);
        } else {
            candidates.push_back(parts.phrase);
        }
        QString free_text;
        for (std::size_t j = i; j < places.size() && places[j].start < t + detail::OPENING_SECONDS; ++j)
            free_text += transcript.segments[places[j].segment].words[places[j].word].text;
        free_text = free_text.trimmed();

        std::vector<QString> texts = candidates;
        texts.insert(texts.end(), others.begin(), others.end());
        if (!free_text.isEmpty()) texts.push_back(free_text);
        const std::vector<std::vector<float>> scores =
            score(std::max(0.0, t - LEAD_SECONDS), t + detail::OPENING_SECONDS, texts);
        ++stats.openings_scored;
        if (scores.size() != texts.size()) continue;

        std::size_t best = 0;
        for (std::size_t c = 1; c < candidates.size(); ++c)
            if (mean(scores[c]) > mean(scores[best])) best = c;
        const double best_score = mean(scores[best]);
        double best_other = -std::numeric_limits<double>::infinity();
        for (std::size_t o = 0; o < others.size(); ++o)
            best_other = std::max(best_other, mean(scores[candidates.size() + o]));
        const double free_score =
            free_text.isEmpty() ? -std::numeric_limits<double>::infinity() : mean(scores.back(), scores[best].size());
        const double free_margin = parts.has_number ? MARGIN_OVER_FREE : FIXED_PHRASE_MARGIN_OVER_FREE;
        if (best_score < MIN_SCORE || best_score - best_other < MARGIN_OVER_NUMBERS ||
            best_score - free_score < free_margin)
            continue;

        TranscriptWord word{t, t, candidates[best]};
        word.recovered = true;
        insertions.push_back({opening, word});
        ChapterMarker found{t, 0};
        if (parts.has_number) found.number = *find_chapter_matches(candidates[best], pattern).front();
        markers.insert(std::upper_bound(markers.begin(), markers.end(), found,
                                        [](const ChapterMarker& a, const ChapterMarker& b) { return a.time < b.time; }),
                       found);
    }
    // From the back, so that the places of earlier insertions stay valid.
    for (auto it = insertions.rbegin(); it != insertions.rend(); ++it)
        insert_word(transcript.segments[it->place.segment], it->place.word, it->word);
    stats.markers_recovered = static_cast<int>(insertions.size());
    return stats;
}

std::vector<std::size_t> segments_with_markers_in_mid_sentence(const std::vector<TranscriptSegment>& segments,
                                                               const ChapterPattern& pattern) {
    const std::vector<WordPlace> places = word_places(segments);
    std::vector<std::size_t> found;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const std::vector<detail::WordMatch> matches = detail::match_time_from_words(segments[s].words, pattern);
        if (matches.empty()) continue;
        const bool all_inside = std::all_of(matches.begin(), matches.end(), [&](const detail::WordMatch& m) {
            const auto place = std::find_if(places.begin(), places.end(),
                                            [&](const WordPlace& p) { return p.segment == s && p.start == m.time; });
            return place != places.end() && place->gap_before < detail::RESUME_PAUSE_SECONDS;
        });
        if (all_inside) found.push_back(s);
    }
    return found;
}

void drop_recovered_markers(Transcript& transcript) {
    for (TranscriptSegment& segment : transcript.segments) {
        QString before;
        for (auto it = segment.words.begin(); it != segment.words.end();) {
            if (!it->recovered) {
                before += it->text;
                ++it;
                continue;
            }
            if (segment.text.mid(before.size()).startsWith(it->text))
                segment.text.remove(before.size(), it->text.size());
            it = segment.words.erase(it);
        }
    }
}

QStringList marker_order_warnings(const std::vector<TranscriptSegment>& segments, const ChapterPattern& pattern) {
    QStringList warnings;
    if (!pattern.has_number) return warnings;
    const std::vector<WordPlace> places = word_places(segments);
    std::optional<ChapterNumber> last;
    for (const ChapterMarker& m : detect_chapter_boundaries(segments, pattern)) {
        const auto place =
            std::find_if(places.begin(), places.end(), [&m](const WordPlace& p) { return p.start == m.time; });
        const bool mid_sentence = place != places.end() && place->gap_before < detail::RESUME_PAUSE_SECONDS;
        if (last && m.number != *last + 1 && mid_sentence) {
            const QString text = place != places.end() ? segments[place->segment].words[place->word].text.trimmed()
                                                       : QString::number(m.number);
            warnings
                << QStringLiteral(
                       "章番号の順序に合わない合言葉が文の途中にあります: %1の「%2」(%3章)。"
                       "本文中で章に触れただけの箇所かもしれません。この位置で区切られたファイルを確認してください。")
                       .arg(format_duration(m.time), text, QString::number(m.number));
            continue;
        }
        last = m.number;
    }
    return warnings;
}

}  // namespace hakowake
