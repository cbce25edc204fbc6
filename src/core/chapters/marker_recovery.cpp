#include "core/chapters/marker_recovery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "core/cd_pack.h"
#include "core/chapters/chapter_detect.h"
#include "core/chapters/marker_recovery_internal.h"
#include "core/errors.h"

namespace hakowake {

namespace {

// The scored stretch starts a little before the first word, whose time may come late.
constexpr double LEAD_SECONDS = 0.3;
// A heading is followed, within this time after its start, by a pause of at least FOLLOWING_PAUSE_SECONDS.
constexpr double HEADING_SECONDS = 3.0;
constexpr double FOLLOWING_PAUSE_SECONDS = 0.5;
// A recognised marker this close to an opening (before it) is that opening's marker.
constexpr double RECOGNISED_NEARBY_SECONDS = 1.0;
// A doubtful recognised marker in mid-sentence is scored over VERIFIED_SECONDS from its start (one
// after a pause over OPENING_SECONDS), with the words of up to CONTEXT_SECONDS before it and those
// starting up to TAIL_SECONDS before the end of the stretch (the decision's margins are in
// marker_recovery_internal.h). Numbers above LARGEST_CHECKED are left as heard.
constexpr double CONTEXT_SECONDS = 1.0;
constexpr double VERIFIED_SECONDS = 2.5;
constexpr double TAIL_SECONDS = 0.3;
// The parts of one spoken marker follow each other within a fraction of a second; a pause this long
// inside it means the word alignment put its first part into the silence before it.
constexpr double PAUSE_INSIDE_MARKER_SECONDS = 1.0;
// An opening whose free transcription shows the template's ending this early (「ライン章、」,
// 「来六章、」) is a heading whose number was misheard: only the numbers are then compared.
constexpr qsizetype HEARD_ENDING_WITHIN = 5;
constexpr ChapterNumber LARGEST_CHECKED = 1'000'000;
// Verification goes over the markers again after a pass that corrected one, at most this often.
constexpr int VERIFICATION_PASSES = 3;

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

// The words of one segment normalised and joined, as detection matches them; ends[i] is where word
// i ends in the joined text.
struct JoinedWords {
    QString text;
    std::vector<qsizetype> ends;
    qsizetype start_of(std::size_t word) const { return word == 0 ? 0 : ends[word - 1]; }
    std::size_t word_at(qsizetype offset) const {
        return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
    }
};

JoinedWords join_words(const std::vector<TranscriptWord>& words) {
    JoinedWords joined;
    for (const TranscriptWord& w : words) {
        joined.text += normalize_text(w.text);
        joined.ends.push_back(joined.text.size());
    }
    return joined;
}

// One recognised marker and where it stands.
struct MarkerSpot {
    std::size_t segment = 0;
    std::size_t word = 0;  // the word holding its first character
    qsizetype start = 0;   // the match in the segment's joined words
    qsizetype end = 0;
    qsizetype number_start = 0;  // the numeral within it
    qsizetype number_end = 0;
    std::optional<ChapterNumber> number;
    double time = 0;
    // Not said on its own: no pause before it, other characters of its word before it, or a
    // particle right after it.
    bool mid_sentence = false;
    bool recovered = false;
    // Said after a pause, with the particle that runs it on only after a second pause (「第九章」 …
    // 「でも触れたが」): the recogniser joined a heading to the sentence after it, which may have
    // begun by naming a chapter. Its speech ends at `pause_after`, at the latest.
    bool run_on_after_pause = false;
    double pause_after = 0;
};

std::vector<MarkerSpot> marker_spots(const std::vector<TranscriptSegment>& segments, const ChapterPattern& pattern) {
    const std::vector<WordPlace> places = word_places(segments);
    std::vector<MarkerSpot> spots;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const std::vector<TranscriptWord>& words = segments[s].words;
        if (words.empty()) continue;
        const JoinedWords joined = join_words(words);
        auto it = pattern.regex.globalMatch(joined.text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            MarkerSpot spot;
            spot.segment = s;
            spot.start = match.capturedStart(0);
            spot.end = match.capturedEnd(0);
            if (pattern.has_number) {
                spot.number = kanji_to_int(match.captured(1));
                if (!spot.number) continue;
                spot.number_start = match.capturedStart(1);
                spot.number_end = match.capturedEnd(1);
            }
            spot.word = joined.word_at(spot.start);
            spot.time = words[spot.word].start;
            spot.recovered = words[spot.word].recovered;
            const auto place = std::find_if(places.begin(), places.end(), [&spot](const WordPlace& p) {
                return p.segment == spot.segment && p.word == spot.word;
            });
            const bool pause_before = place != places.end() && place->gap_before >= detail::RESUME_PAUSE_SECONDS;
            const bool on_its_own = pause_before && joined.start_of(spot.word) == spot.start;
            const bool particle = particle_follows(joined.text, spot.end);
            spot.mid_sentence = !on_its_own || particle;
            const std::size_t last = joined.word_at(spot.end - 1);
            if (on_its_own && particle && last + 1 < words.size() && joined.ends[last] == spot.end &&
                words[last + 1].start - words[last].end >= detail::RESUME_PAUSE_SECONDS) {
                spot.run_on_after_pause = true;
                spot.pause_after = (words[last].end + words[last + 1].start) / 2;
            }
            spots.push_back(spot);
        }
    }
    std::stable_sort(spots.begin(), spots.end(),
                     [](const MarkerSpot& a, const MarkerSpot& b) { return a.time < b.time; });
    return spots;
}

// Replaces [from, to) of the segment's joined words by `text`: the words it overlaps are normalised,
// the first of them takes the replacement, the others lose their part of it. The segment's text
// changes alike where it holds the replaced characters.
void replace_in_words(TranscriptSegment& segment, qsizetype from, qsizetype to, const QString& text) {
    const JoinedWords joined = join_words(segment.words);
    const QString old = joined.text.mid(from, to - from);
    bool placed = false;
    for (std::size_t w = 0; w < segment.words.size(); ++w) {
        const qsizetype begin = joined.start_of(w);
        const qsizetype a = std::max(from, begin);
        const qsizetype b = std::min(to, joined.ends[w]);
        if (a >= b) continue;
        QString local = normalize_text(segment.words[w].text);
        local.replace(a - begin, b - a, placed ? QString() : text);
        placed = true;
        segment.words[w].text = local;
    }
    // The same occurrence in the segment's text.
    const int occurrence = static_cast<int>(QStringView(joined.text).left(from).count(old));
    QString segment_text = normalize_text(segment.text);
    qsizetype at = -1;
    for (int i = 0; i <= occurrence; ++i) {
        at = segment_text.indexOf(old, at + 1);
        if (at < 0) return;
    }
    segment.text = segment_text.replace(at, old.size(), text);
}

// n + 1, without overflowing.
ChapterNumber following_number(ChapterNumber n) { return n < std::numeric_limits<ChapterNumber>::max() ? n + 1 : n; }

// Words often heard in place of a template's last character: 「第三者」 for 「第三章」.
QString similar_endings(QChar last) {
    static const std::pair<char16_t, const char16_t*> table[] = {{u'章', u"者"}, {u'回', u"会"}, {u'話', u"和"},
                                                                 {u'部', u"分"}, {u'節', u"説"}, {u'巻', u"間"}};
    for (const auto& [ending, similar] : table)
        if (last.unicode() == ending) return QString::fromUtf16(similar);
    return {};
}

// What an opening is scored with: the markers that may open there, the numbers that should not, and
// what its free transcription shows.
struct OpeningTexts {
    std::vector<QString> candidates;
    std::vector<QString> others;
    bool first_expected = false;   // candidates[0] is the number the numbering expects
    bool first_fills_gap = false;  // and the one number missing between the markers around the opening
    bool ending_heard = false;     // the free transcription shows the template's ending at its start
    bool expected_heard = false;   // and the number the numbering expects before it
    bool passing_reference = false;
};

OpeningTexts texts_to_score(const ChapterTemplate& chapter_template, const ChapterMarker* previous,
                            const ChapterMarker* next, const QString& free_text) {
    OpeningTexts texts;
    if (!chapter_template.has_number()) {
        texts.candidates.push_back(chapter_template.text);
        return texts;
    }
    // The free transcription shows the template's ending right at the opening: a heading whose
    // number (or beginning) was misheard. What it holds before the ending is the number heard.
    static const QRegularExpression break_in_speech(QStringLiteral("[\\p{P}\\s]"));
    const QString free_normalised = normalize_text(free_text);
    const QString suffix = normalize_text(chapter_template.suffix);
    const qsizetype ending_at = suffix.isEmpty() ? -1 : free_normalised.indexOf(suffix);
    texts.ending_heard =
        ending_at >= 0 && ending_at < HEARD_ENDING_WITHIN && !free_normalised.left(ending_at).contains(break_in_speech);
    // Run on into its sentence by a particle (「…章で述べたように」), it names a chapter in passing.
    texts.passing_reference = texts.ending_heard && particle_follows(free_normalised, ending_at + suffix.size());

    auto marker = [&chapter_template](ChapterNumber c) -> QString {
        return chapter_template.prefix + QString::number(c) + chapter_template.suffix;
    };
    auto add = [](std::vector<QString>& list, const QString& text) {
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    };
    // Before any marker the reading's first chapter is expected, but its heading may have gone
    // unheard too: 1 and 2 are scored, 1 given the bonus of the expected number. Spelled in digits:
    // the model scores those better whatever the reader said, and every text scored costs a decoder
    // pass.
    const ChapterNumber n = previous ? previous->number : 0;
    for (ChapterNumber c = n + 1; c <= n + 2; ++c) {
        if (next && next->number > n && c >= next->number) continue;
        texts.candidates.push_back(marker(c));
    }
    texts.first_expected = !texts.candidates.empty() && texts.candidates[0] == marker(n + 1);
    texts.first_fills_gap = texts.first_expected && previous && next && next->number == n + 2;
    // A recording may begin, or a missed stretch end, in the middle of a book: the number before
    // the next recognised marker.
    if (next && next->number - 1 > n) add(texts.candidates, marker(next->number - 1));
    // A later marker with a number not above the one before: a second book begins in between, and
    // an opening there may hold one of the numbers leading up to the later marker.
    if (previous && next && next->number <= n)
        for (ChapterNumber c = std::max<ChapterNumber>(1, next->number - 2); c < next->number; ++c)
            add(texts.candidates, marker(c));
    // A heading heard with its ending may also say the number heard before the ending, or restart
    // the numbering where a second book is joined.
    if (texts.ending_heard) {
        QString heard_number = free_normalised.left(ending_at);
        while (!heard_number.isEmpty() && !kanji_to_int(heard_number)) heard_number.remove(0, 1);
        if (!heard_number.isEmpty()) {
            const ChapterNumber heard = *kanji_to_int(heard_number);
            texts.expected_heard = texts.first_expected && texts.candidates.front() == marker(heard);
            add(texts.candidates, marker(heard));
        }
        add(texts.candidates, marker(1));
    }
    // Far numbers, and the numbers recognised before and after: an opening that says one of those is
    // no missed marker.
    std::vector<ChapterNumber> other_numbers = {n + 4, n + 7};
    if (previous) other_numbers.push_back(n);
    if (next) other_numbers.push_back(next->number);
    for (const ChapterNumber d : other_numbers)
        if (std::find(texts.candidates.begin(), texts.candidates.end(), marker(d)) == texts.candidates.end())
            add(texts.others, marker(d));
    return texts;
}

// The marker an opening holds, if its free transcription or its scores say so; a line of trace.
std::optional<QString> marker_at_opening(const ChapterTemplate& chapter_template, const OpeningTexts& opening_texts,
                                         const QString& free_text, double t, const MarkerScorer& score,
                                         MarkerRecoveryStats& stats) {
    const std::vector<QString>& candidates = opening_texts.candidates;
    const std::vector<QString>& others = opening_texts.others;
    const bool first_expected = opening_texts.first_expected;
    const bool ending_heard = opening_texts.ending_heard;

    // Only the first sounds misheard (「来六章」 where 第六章 is expected next): the recogniser
    // heard the number the numbering expects, with the ending, after a pause. Scoring would only
    // weigh the number against others the recogniser did not hear.
    if (opening_texts.expected_heard) {
        stats.trace << QStringLiteral("opening %1 「%2」: the expected %3 heard with its ending recovered")
                           .arg(t, 0, 'f', 2)
                           .arg(free_text, candidates.front());
        return candidates.front();
    }
    const double from = std::max(0.0, t - LEAD_SECONDS);
    const auto glanced_at = std::chrono::steady_clock::now();
    const std::vector<std::vector<float>> glance = score(from, t + detail::GLANCE_SECONDS, candidates);
    ++stats.openings_glanced;
    if (glance.size() != candidates.size()) return std::nullopt;
    if (!detail::glance_clears(glance)) {
        double best = -std::numeric_limits<double>::infinity();
        for (const std::vector<float>& c : glance) best = std::max(best, detail::mean(c));
        stats.trace << QStringLiteral("opening %1 「%2」: at a glance %3 at best, no marker [%4 s]")
                           .arg(t, 0, 'f', 2)
                           .arg(free_text)
                           .arg(best, 0, 'f', 2)
                           .arg(std::chrono::duration<double>(std::chrono::steady_clock::now() - glanced_at).count(), 0,
                                'f', 2);
        return std::nullopt;
    }

    std::vector<QString> texts = candidates;
    texts.insert(texts.end(), others.begin(), others.end());
    if (!free_text.isEmpty()) texts.push_back(free_text);
    const auto began = std::chrono::steady_clock::now();
    const std::vector<std::vector<float>> scores = score(from, t + detail::OPENING_SECONDS, texts);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ++stats.openings_scored;
    if (scores.size() != texts.size()) return std::nullopt;

    detail::OpeningScores scored;
    scored.candidates.assign(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(candidates.size()));
    scored.others.assign(scores.begin() + static_cast<std::ptrdiff_t>(candidates.size()),
                         scores.begin() + static_cast<std::ptrdiff_t>(candidates.size() + others.size()));
    if (!free_text.isEmpty()) scored.free = scores.back();
    scored.first_expected = first_expected;
    scored.first_fills_gap = opening_texts.first_fills_gap;
    scored.ending_heard = ending_heard;
    scored.fixed_phrase = !chapter_template.has_number();
    const detail::OpeningDecision decision = detail::decide_opening(scored);
    stats.trace << QStringLiteral("opening %1 「%2」: %3 %4, other numbers (%5) %6, free %7%8 [%9 s]")
                       .arg(t, 0, 'f', 2)
                       .arg(free_text, candidates[decision.best])
                       .arg(decision.best_score, 0, 'f', 2)
                       .arg(decision.best_other ? others[*decision.best_other] : QString())
                       .arg(decision.best_other_score, 0, 'f', 2)
                       .arg(decision.free_score, 0, 'f', 2)
                       .arg(QString(ending_heard ? QStringLiteral(" (ending heard)") : QString()) +
                            (decision.heard ? QStringLiteral(" recovered") : QString()))
                       .arg(took, 0, 'f', 2);
    return decision.heard ? std::optional<QString>(candidates[decision.best]) : std::nullopt;
}

}  // namespace

MarkerRecoveryStats retime_split_markers(Transcript& transcript, const ChapterTemplate& chapter_template) {
    MarkerRecoveryStats stats;
    for (const MarkerSpot& spot : marker_spots(transcript.segments, chapter_template.pattern)) {
        std::vector<TranscriptWord>& words = transcript.segments[spot.segment].words;
        const JoinedWords joined = join_words(words);
        // A first word holding other speech before the marker keeps its time.
        if (joined.start_of(spot.word) != spot.start) continue;
        const std::size_t last = joined.word_at(spot.end - 1);
        std::size_t resumed = 0;
        for (std::size_t w = spot.word + 1; w <= last && w < words.size(); ++w)
            if (words[w].start - words[w - 1].start >= PAUSE_INSIDE_MARKER_SECONDS) resumed = w;
        if (resumed == 0) continue;
        const double moved_to = std::max(words[spot.word].start, words[resumed].start - LEAD_SECONDS);
        stats.trace << QStringLiteral("retime %1 「%2」 to %3")
                           .arg(spot.time, 0, 'f', 2)
                           .arg(joined.text.mid(spot.start, spot.end - spot.start))
                           .arg(moved_to, 0, 'f', 2);
        for (std::size_t w = spot.word; w < resumed; ++w) {
            words[w].start = std::max(words[w].start, moved_to);
            words[w].end = std::max(words[w].start, std::min(words[w].end, words[resumed].start));
        }
    }
    return stats;
}

QString marker_prompt(const ChapterTemplate& chapter_template) {
    if (!chapter_template.has_number()) return chapter_template.text + QStringLiteral("。");
    QStringList markers;
    for (int n = 1; n <= 3; ++n) markers << chapter_template.prefix + kanji_numeral(n) + chapter_template.suffix;
    return markers.join(QStringLiteral("、")) + QStringLiteral("。");
}

namespace {

// Where a doubtful marker is scored, and the words heard around it there.
struct VerifiedStretch {
    double from = 0;
    double to = 0;
    QString before;
    QString after;
};

VerifiedStretch verified_stretch(const TranscriptSegment& segment, const JoinedWords& joined, const MarkerSpot& spot,
                                 bool mid_sentence) {
    VerifiedStretch stretch;
    std::size_t first = spot.word;
    while (first > 0 && segment.words[first - 1].start >= spot.time - CONTEXT_SECONDS) --first;
    stretch.from = std::max(0.0, std::min(segment.words[first].start, spot.time) - LEAD_SECONDS);
    // A number is heard better with what follows the heading's pause; a marker run on only after a
    // pause, over its own speech.
    stretch.to = spot.run_on_after_pause ? std::min(spot.pause_after, spot.time + detail::OPENING_SECONDS)
                                         : spot.time + (mid_sentence ? VERIFIED_SECONDS : detail::OPENING_SECONDS);
    std::size_t last_word = joined.word_at(spot.end - 1);
    while (last_word + 1 < segment.words.size() && segment.words[last_word + 1].start < stretch.to - TAIL_SECONDS)
        ++last_word;
    stretch.before = joined.text.mid(joined.start_of(first), spot.start - joined.start_of(first));
    stretch.after = joined.text.mid(spot.end, joined.ends[last_word] - spot.end);
    return stretch;
}

// What the trace of verification says of a marker's place.
QString spot_kind(const detail::MarkerContext& context, bool run_on_after_pause) {
    if (context.mid_sentence)
        return context.heading_follows ? QStringLiteral("mid-sentence, heading follows")
                                       : QStringLiteral("mid-sentence");
    return QStringLiteral("after a pause") +
           (run_on_after_pause ? QStringLiteral(", run on after another") : QString()) +
           (context.repeat ? QStringLiteral(", a repeat") : QString());
}

// A recognised marker among the others, as the numbering so far sees it.
struct SpotCheck {
    ChapterNumber number = 0;
    ChapterNumber expected = 1;  // what the numbering expects here
    // The next marker said on its own, whose number the numbering should reach from this one.
    std::optional<ChapterNumber> following;
    detail::MarkerContext context;
    bool doubtful = false;  // worth scoring
};

SpotCheck check_spot(const std::vector<MarkerSpot>& spots, std::size_t i, std::optional<ChapterNumber> last,
                     const QString& endings) {
    const MarkerSpot& spot = spots[i];
    SpotCheck check;
    // A marker run on only after a pause is checked as a heading, over its own speech.
    check.context.mid_sentence = spot.mid_sentence && !spot.run_on_after_pause;
    check.number = *spot.number;
    check.expected = last ? following_number(*last) : 1;
    const auto following = std::find_if(spots.begin() + static_cast<std::ptrdiff_t>(i) + 1, spots.end(),
                                        [](const MarkerSpot& s) { return !s.mid_sentence; });
    if (following != spots.end()) check.following = *following->number;
    const bool mid_sentence = check.context.mid_sentence;
    const bool fits_following = check.following && following_number(check.number) == *check.following;
    // A marker after a pause whose number follows on from the one before or leads on to the
    // next is taken as heard; in mid-sentence only a similar word is tried against it.
    check.doubtful = !spot.recovered && check.number <= LARGEST_CHECKED &&
                     (mid_sentence ? !endings.isEmpty() : check.number != check.expected && !fits_following);
    check.context.heading_follows =
        mid_sentence &&
        std::any_of(spots.begin() + static_cast<std::ptrdiff_t>(i) + 1, spots.end(), [&spot](const MarkerSpot& s) {
            return !s.mid_sentence && s.number == spot.number && s.time - spot.time < DEDUPE_WINDOW_SECONDS;
        });
    check.context.repeat =
        !mid_sentence &&
        std::any_of(spots.begin(), spots.begin() + static_cast<std::ptrdiff_t>(i), [&spot](const MarkerSpot& s) {
            return !s.mid_sentence && s.number == spot.number && spot.time - s.time < DEDUPE_WINDOW_SECONDS;
        });
    check.context.expected_leads_on = check.following && following_number(check.expected) == *check.following;
    return check;
}

struct Alternative {
    ChapterNumber number = 0;
    QChar ending;  // null: the template's own
    QString text;
    QString kanji;  // the same in kanji numerals, for the similar-word check
};

// What a doubtful marker may have been, what was heard first: in mid-sentence a similar word, after
// a pause a number the numbering supports: the expected one, once there is a numbering the one after
// it (a heading before was missed), or one leading on to the next marker said on its own (1 where a
// second book begins, when its numbering goes on). Between numbers that fit nothing, what was heard
// stands.
std::vector<Alternative> alternatives_for(const SpotCheck& check, bool numbering_begun,
                                          const ChapterTemplate& chapter_template, const QString& endings) {
    std::vector<Alternative> alternatives;
    auto add = [&](ChapterNumber c, QChar ending) {
        if (c < 0) return;
        QString suffix = chapter_template.suffix;
        if (!ending.isNull()) suffix.back() = ending;
        const QString text = chapter_template.prefix + QString::number(c) + suffix;
        if (std::none_of(alternatives.begin(), alternatives.end(),
                         [&text](const Alternative& a) { return a.text == text; }))
            alternatives.push_back({c, ending, text, chapter_template.prefix + kanji_numeral(c) + suffix});
    };
    const ChapterNumber number = check.number;
    add(number, QChar());
    if (check.context.mid_sentence) {
        for (const QChar e : endings) add(number, e);
    } else {
        for (const ChapterNumber c : {number - 1, number + 1, check.expected, ChapterNumber{1}})
            if (c == check.expected || (check.following && following_number(c) == *check.following)) add(c, QChar());
        if (numbering_begun) add(following_number(check.expected), QChar());
    }
    return alternatives;
}

// The texts each alternative is scored as, within the words heard around the marker: in digits, the
// commoner spelling of a marker, and in mid-sentence in kanji numerals too, after all of those.
std::vector<QString> texts_of(const std::vector<Alternative>& alternatives, const VerifiedStretch& stretch,
                              bool mid_sentence) {
    std::vector<QString> texts;
    texts.reserve(alternatives.size() * 2);
    for (const Alternative& a : alternatives) texts.push_back(stretch.before + a.text + stretch.after);
    if (mid_sentence)
        for (const Alternative& a : alternatives) texts.push_back(stretch.before + a.kanji + stretch.after);
    return texts;
}

// The scores as the decision takes them; none when the scorer gave an answer of another size.
std::vector<detail::ScoredAlternative> scored(const std::vector<Alternative>& alternatives, const SpotCheck& check,
                                              const std::vector<std::vector<float>>& scores, std::size_t text_count) {
    std::vector<detail::ScoredAlternative> out(alternatives.size());
    const bool complete = scores.size() == text_count;
    for (std::size_t k = 0; k < alternatives.size(); ++k) {
        out[k].expected = alternatives[k].ending.isNull() && alternatives[k].number == check.expected;
        if (!complete) continue;
        out[k].digits = detail::total(scores[k]);
        if (check.context.mid_sentence) out[k].kanji = detail::total(scores[k + alternatives.size()]);
    }
    return out;
}

// Rewrites the marker as the winner: its ending replaced by a similar word's, or its number by the
// winner's in the spelling it was heard in.
void apply_correction(TranscriptSegment& segment, const JoinedWords& joined, const MarkerSpot& spot,
                      const Alternative& winner) {
    if (!winner.ending.isNull()) {
        replace_in_words(segment, spot.end - 1, spot.end, QString(winner.ending));
        return;
    }
    const QString heard_numeral = joined.text.mid(spot.number_start, spot.number_end - spot.number_start);
    const bool digits = heard_numeral.front().isDigit() && heard_numeral.front().unicode() < 0x80;
    replace_in_words(segment, spot.number_start, spot.number_end,
                     digits ? QString::number(winner.number) : kanji_numeral(winner.number));
}

// One pass over the recognised markers in time order, with the numbering so far: each doubtful
// one scored against its alternatives, and rewritten as the winner when it clearly loses.
void verify_pass(Transcript& transcript, const ChapterTemplate& chapter_template, const MarkerScorer& score,
                 const QString& endings, std::set<QString>& scored_before, MarkerRecoveryStats& stats) {
    const ChapterPattern& pattern = chapter_template.pattern;
    std::vector<MarkerSpot> spots = marker_spots(transcript.segments, pattern);
    std::optional<ChapterNumber> last;
    for (std::size_t i = 0; i < spots.size();) {
        const MarkerSpot spot = spots[i];
        const SpotCheck check = check_spot(spots, i, last, endings);
        const bool mid_sentence = check.context.mid_sentence;
        auto keep_as_heard = [&] {
            if (!mid_sentence || check.number == check.expected) last = check.number;
            ++i;
        };
        if (!check.doubtful) {
            keep_as_heard();
            continue;
        }
        // The candidates for the spot, scored by the model unless this very scoring was done before
        // and kept what was heard.
        TranscriptSegment& segment = transcript.segments[spot.segment];
        const JoinedWords joined = join_words(segment.words);
        const VerifiedStretch stretch = verified_stretch(segment, joined, spot, mid_sentence);
        const std::vector<Alternative> alternatives =
            alternatives_for(check, last.has_value(), chapter_template, endings);
        const std::vector<QString> texts = texts_of(alternatives, stretch, mid_sentence);
        const QString key = QStringLiteral("%1 %2%3%4%5 ")
                                .arg(spot.time, 0, 'f', 3)
                                .arg(int(check.context.mid_sentence))
                                .arg(int(check.context.heading_follows))
                                .arg(int(check.context.repeat))
                                .arg(int(check.context.expected_leads_on)) +
                            QStringList(texts.begin(), texts.end()).join(QLatin1Char('|'));
        if (!scored_before.insert(key).second) {
            keep_as_heard();
            continue;
        }
        const auto began = std::chrono::steady_clock::now();
        const std::vector<std::vector<float>> scores = score(stretch.from, stretch.to, texts);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ++stats.markers_verified;
        // The decision, from the scores alone.
        const detail::MarkerDecision decision =
            detail::decide_marker(scored(alternatives, check, scores, texts.size()), check.context);
        auto spelt = [&](std::size_t k) { return texts[decision.kanji[k] ? k + alternatives.size() : k]; };
        stats.trace << QStringLiteral("verify %1 「%2」 %3: %4 (%5) against 「%6」 (%7)%8 [%9 s]")
                           .arg(spot.time, 0, 'f', 2)
                           .arg(joined.text.mid(spot.start, spot.end - spot.start),
                                spot_kind(check.context, spot.run_on_after_pause), spelt(0))
                           .arg(decision.value[0], 0, 'f', 2)
                           .arg(spelt(decision.runner))
                           .arg(decision.value[decision.runner], 0, 'f', 2)
                           .arg(decision.correct ? QStringLiteral(" corrected") : QString())
                           .arg(took, 0, 'f', 2);
        if (!decision.correct) {
            keep_as_heard();
            continue;
        }
        // The decision applied; the spots are found again in the rewritten words.
        const Alternative& winner = alternatives[decision.best];
        ++stats.markers_corrected;
        apply_correction(segment, joined, spot, winner);
        spots = marker_spots(transcript.segments, pattern);
        // No marker any more after a similar word: the next spot takes this one's place.
        if (!winner.ending.isNull()) continue;
        if (!mid_sentence || winner.number == check.expected) last = winner.number;
        ++i;
    }
}

}  // namespace

MarkerRecoveryStats verify_markers(Transcript& transcript, const ChapterTemplate& chapter_template,
                                   const MarkerScorer& score) {
    MarkerRecoveryStats stats;
    if (!score || !chapter_template.has_number()) return stats;
    const QString endings =
        chapter_template.suffix.isEmpty() ? QString() : similar_endings(chapter_template.suffix.back());

    // A correction changes what the numbering expects around the markers before it too (a repeated
    // 9 between a 9 and an 11 that was heard as 5 is the missing 10): the markers are gone through
    // again while corrections are made, each spot scored again only when what it is scored with or
    // the numbering around it changed.
    std::set<QString> scored_before;
    for (int pass = 0; pass < VERIFICATION_PASSES; ++pass) {
        const int corrected_before = stats.markers_corrected;
        verify_pass(transcript, chapter_template, score, endings, scored_before, stats);
        if (stats.markers_corrected == corrected_before) break;
    }
    return stats;
}

MarkerRecoveryStats recover_markers(Transcript& transcript, const ChapterTemplate& chapter_template,
                                    const MarkerScorer& score) {
    MarkerRecoveryStats stats;
    if (!score) return stats;
    const ChapterPattern& pattern = chapter_template.pattern;
    // The numbering: the markers found, those in mid-sentence out of order left out.
    std::vector<ChapterMarker> markers = detect_chapter_boundaries(transcript.segments, pattern);
    const std::vector<ChapterMarker> passing = out_of_order_markers(transcript.segments, pattern);
    std::erase_if(markers, [&passing](const ChapterMarker& m) {
        return std::find(passing.begin(), passing.end(), m) != passing.end();
    });
    const std::vector<WordPlace> places = word_places(transcript.segments);
    // Every marker the recogniser wrote, repeats and markers in mid-sentence included, by its place
    // among the words.
    std::vector<std::size_t> recognised;
    for (const MarkerSpot& spot : marker_spots(transcript.segments, pattern)) {
        const auto place = std::find_if(places.begin(), places.end(), [&spot](const WordPlace& p) {
            return p.segment == spot.segment && p.word == spot.word;
        });
        if (place != places.end()) recognised.push_back(static_cast<std::size_t>(place - places.begin()));
    }

    struct Insertion {
        WordPlace place;
        TranscriptWord word;
    };
    std::vector<Insertion> insertions;
    // Openings are taken in time order, each with the numbering so far. Markers put in may show a
    // second book beginning before them, or leave one number missing between two markers: later
    // passes look at the openings in between again.
    std::vector<std::vector<QString>> tried(places.size());  // the candidates scored at each opening
    std::vector<bool> taken(places.size(), false);
    for (int pass = 0; pass < 3; ++pass) {
        const std::size_t inserted_before = insertions.size();
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (taken[i]) continue;
            const WordPlace& opening = places[i];
            // Puts `marker` in at the opening, and into the numbering that the later openings expect from.
            auto insert = [&](const QString& marker) {
                TranscriptWord word{opening.start, opening.start, marker};
                word.recovered = true;
                insertions.push_back({opening, word});
                ChapterMarker found{opening.start, 0};
                if (chapter_template.has_number()) found.number = *find_chapter_matches(marker, pattern).front();
                markers.insert(
                    std::upper_bound(markers.begin(), markers.end(), found,
                                     [](const ChapterMarker& a, const ChapterMarker& b) { return a.time < b.time; }),
                    found);
            };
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
            // A marker recognised close to the opening in time, or among its words up to the next
            // pause whatever their times say, is the opening's own.
            std::size_t stretch_end = i + 1;
            while (stretch_end < places.size() && places[stretch_end].gap_before < FOLLOWING_PAUSE_SECONDS)
                ++stretch_end;
            const bool nearby = std::any_of(recognised.begin(), recognised.end(), [&](std::size_t r) {
                const double time = places[r].start;
                return (time >= t - RECOGNISED_NEARBY_SECONDS && time < t + detail::OPENING_SECONDS) ||
                       (r >= i && r < stretch_end);
            });
            if (nearby) continue;

            // What the numbering so far expects here.
            const ChapterMarker* previous = nullptr;
            const ChapterMarker* next = nullptr;
            for (const ChapterMarker& m : markers) {
                if (m.time < t)
                    previous = &m;
                else if (!next)
                    next = &m;
            }
            QString free_text;
            for (std::size_t j = i; j < places.size() && places[j].start < t + detail::OPENING_SECONDS; ++j)
                free_text += transcript.segments[places[j].segment].words[places[j].word].text;
            free_text = free_text.trimmed();
            const OpeningTexts opening_texts = texts_to_score(chapter_template, previous, next, free_text);
            if (opening_texts.passing_reference || opening_texts.candidates.empty()) continue;
            // The second pass looks again only where a marker put in by the first shows that a second
            // book begins between the markers around the opening, the third where markers put in leave
            // one number missing around it.
            if (pass == 1 && !(chapter_template.has_number() && previous && next && next->number <= previous->number))
                continue;
            if (pass == 2 && !opening_texts.first_fills_gap) continue;
            if (pass > 0 && opening_texts.candidates == tried[i]) continue;
            tried[i] = opening_texts.candidates;
            if (const std::optional<QString> marker =
                    marker_at_opening(chapter_template, opening_texts, free_text, t, score, stats)) {
                insert(*marker);
                taken[i] = true;
            }
        }
        // Without markers put in, the later passes would see what the first saw.
        if (pass == 0 && insertions.size() == inserted_before) break;
    }
    // From the back, so that the places of earlier insertions stay valid.
    std::stable_sort(insertions.begin(), insertions.end(), [](const Insertion& a, const Insertion& b) {
        return std::pair(a.place.segment, a.place.word) < std::pair(b.place.segment, b.place.word);
    });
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
        const std::vector<WordMatch> matches = match_time_from_words(segments[s].words, pattern);
        if (matches.empty()) continue;
        const bool all_inside = std::all_of(matches.begin(), matches.end(), [&](const WordMatch& m) {
            const auto place = std::find_if(places.begin(), places.end(),
                                            [&](const WordPlace& p) { return p.segment == s && p.start == m.time; });
            return place != places.end() && place->gap_before < detail::RESUME_PAUSE_SECONDS;
        });
        if (all_inside) found.push_back(s);
    }
    return found;
}

qsizetype spoken_characters(const QString& text) {
    return std::count_if(text.begin(), text.end(), [](QChar c) { return !c.isSpace() && !c.isPunct(); });
}

std::vector<std::size_t> sparse_segments(const std::vector<TranscriptSegment>& segments) {
    std::vector<double> rates;
    for (const TranscriptSegment& s : segments) {
        const double length = s.end - s.start;
        if (length >= SPARSE_SEGMENT_SECONDS) rates.push_back(static_cast<double>(spoken_characters(s.text)) / length);
    }
    std::vector<std::size_t> found;
    if (rates.size() < 2) return found;
    std::sort(rates.begin(), rates.end());
    const std::size_t half = rates.size() / 2;
    const double median = rates.size() % 2 ? rates[half] : (rates[half - 1] + rates[half]) / 2;
    const double limit = std::min(SPARSE_CHARACTERS_PER_SECOND, SPARSE_SHARE_OF_MEDIAN * median);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const double length = segments[i].end - segments[i].start;
        if (length >= SPARSE_SEGMENT_SECONDS &&
            static_cast<double>(spoken_characters(segments[i].text)) < limit * length)
            found.push_back(i);
    }
    return found;
}

double longest_unheard_speech(const std::vector<TranscriptSegment>& segments, const std::vector<SpeechStretch>& chunk) {
    if (chunk.empty()) return 0;
    const double from = chunk.front().start;
    const double to = chunk.back().end;
    // What the words cover inside the window, in time order.
    std::vector<std::pair<double, double>> covered;
    for (const TranscriptSegment& segment : segments)
        for (const TranscriptWord& w : segment.words)
            if (w.end >= from && w.start <= to)
                covered.emplace_back(w.start - WORD_REACH_SECONDS, w.end + WORD_REACH_SECONDS);
    std::sort(covered.begin(), covered.end());
    auto speech_in = [&chunk](double a, double b) {
        double seconds = 0;
        for (const SpeechStretch& s : chunk) seconds += std::max(0.0, std::min(b, s.end) - std::max(a, s.start));
        return seconds;
    };
    double longest = 0;
    double heard_to = from;
    for (const auto& [start, end] : covered) {
        if (start > heard_to) longest = std::max(longest, speech_in(heard_to, start));
        heard_to = std::max(heard_to, end);
    }
    if (to > heard_to) longest = std::max(longest, speech_in(heard_to, to));
    return longest;
}

std::vector<std::size_t> windows_with_unheard_speech(const std::vector<TranscriptSegment>& segments,
                                                     const std::vector<std::vector<SpeechStretch>>& chunks) {
    std::vector<std::size_t> found;
    for (std::size_t c = 0; c < chunks.size(); ++c)
        if (longest_unheard_speech(segments, chunks[c]) >= UNHEARD_SPEECH_SECONDS) found.push_back(c);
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

namespace {

// A marker the warning names: its text as heard, from its start to the end of the word holding its
// last character (「第三章」, 「第71章で」), whatever the words it was split into; and, for one in
// order whose number is said again on its own soon after, when that is.
struct NamedMarker {
    ChapterMarker marker;
    QString text;
    std::optional<double> said_on_its_own;
};

// The markers in mid-sentence that are no heading: those out of order, and those followed within the
// repeat window by the same number said on its own (「第三者」 heard as 「第三章」 a few seconds before
// the heading). The detection keeps such a marker only when another number was heard between the
// two; otherwise it gives way to the heading.
std::vector<NamedMarker> named_markers(const std::vector<TranscriptSegment>& segments, const ChapterPattern& pattern) {
    std::vector<NamedMarker> named;
    if (!pattern.has_number) return named;
    const std::vector<MarkerSpot> spots = marker_spots(segments, pattern);
    std::optional<ChapterNumber> last;
    for (const ChapterMarker& m : detect_chapter_boundaries(segments, pattern)) {
        const auto spot = std::find_if(spots.begin(), spots.end(),
                                       [&m](const MarkerSpot& s) { return s.time == m.time && s.number == m.number; });
        if (spot == spots.end() || !spot->mid_sentence) {
            last = m.number;
            continue;
        }
        const auto heading = std::find_if(spot + 1, spots.end(), [&m](const MarkerSpot& s) {
            return !s.mid_sentence && s.number == m.number && s.time - m.time < DEDUPE_WINDOW_SECONDS;
        });
        const bool out_of_order = last && m.number != *last + 1;
        if (!out_of_order && heading == spots.end()) {
            last = m.number;
            continue;
        }
        const JoinedWords joined = join_words(segments[spot->segment].words);
        const qsizetype to = joined.ends[joined.word_at(spot->end - 1)];
        NamedMarker marker{m, joined.text.mid(spot->start, to - spot->start).trimmed(), std::nullopt};
        if (heading != spots.end()) {
            marker.said_on_its_own = heading->time;
            // The heading said on its own carries the numbering on.
            last = m.number;
        }
        named.push_back(marker);
    }
    return named;
}

}  // namespace

std::vector<ChapterMarker> out_of_order_markers(const std::vector<TranscriptSegment>& segments,
                                                const ChapterPattern& pattern) {
    std::vector<ChapterMarker> markers;
    for (const NamedMarker& named : named_markers(segments, pattern))
        if (!named.said_on_its_own) markers.push_back(named.marker);
    return markers;
}

std::vector<ChapterMarker> markers_named_in_warnings(const std::vector<TranscriptSegment>& segments,
                                                     const ChapterPattern& pattern) {
    std::vector<ChapterMarker> markers;
    for (const NamedMarker& named : named_markers(segments, pattern)) markers.push_back(named.marker);
    return markers;
}

QStringList marker_order_warnings(const std::vector<TranscriptSegment>& segments, const ChapterPattern& pattern) {
    QStringList warnings;
    for (const NamedMarker& named : named_markers(segments, pattern)) {
        const ChapterMarker& m = named.marker;
        if (named.said_on_its_own)
            warnings << QStringLiteral(
                            "文の途中に合言葉があります: %1の「%2」(%3章)。%4にも同じ章番号が単独で聞こえましたが、"
                            "間に別の章番号が聞こえたため、両方で区切っています。本文中で章に触れただけか、似た言葉の"
                            "聞き間違いかもしれません。この位置で区切られたファイルを確認してください。")
                            .arg(format_duration(m.time), named.text, QString::number(m.number),
                                 format_duration(*named.said_on_its_own));
        else
            warnings
                << QStringLiteral(
                       "章番号の順序に合わない合言葉が文の途中にあります: %1の「%2」(%3章)。"
                       "本文中で章に触れただけの箇所かもしれません。この位置で区切られたファイルを確認してください。")
                       .arg(format_duration(m.time), named.text, QString::number(m.number));
    }
    return warnings;
}

}  // namespace hakowake
