// Chapter detection: the user's chapter template becomes a search pattern, spoken numerals become
// chapter numbers, markers are found in a timed transcript and the recording is divided into chapters.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/chapters/transcript.h"

namespace hakowake {

// Chapter numbers are non-negative. A spoken number too large for this type (a long digit run, a
// chain of 億) reads as no number, and its marker is not a chapter marker.
using ChapterNumber = std::int64_t;

// The search pattern of a chapter template. Match positions are UTF-16 code units of the
// normalised text, the same unit in which word offsets are counted.
struct ChapterPattern {
    QRegularExpression regex;
    bool has_number = true;  // false for a fixed phrase: its matches carry no number
};

// A chapter template read once, where a run or a command begins: the text as typed, its search
// pattern and the words around its first "N" (a second "N" is part of the suffix and stands for
// itself). from_text reads one and refuses a template that is no usable pattern, so the stages
// that take a ChapterTemplate need no check of their own.
struct ChapterTemplate {
    QString text;
    ChapterPattern pattern;
    QString prefix;  // empty for a fixed phrase, which is `text` as a whole
    QString suffix;

    bool has_number() const { return pattern.has_number; }

    // Raises OperationFailure with the message for an empty template or a lone "N".
    static ChapterTemplate from_text(const QString& text);
};

extern const QString DEFAULT_CHAPTER_TEMPLATE;  // "第N章"
// The pattern of the default template. White space next to the number is Unicode white space
// (the characters for which QChar::isSpace holds), digits are ASCII digits only.
extern const QString CHAPTER_RE;
extern const ChapterPattern DEFAULT_PATTERN;
// DEFAULT_CHAPTER_TEMPLATE read as a template.
const ChapterTemplate& default_chapter_template();

constexpr double DEDUPE_WINDOW_SECONDS = 30.0;

// Silence before a marker's first word from which the marker counts as said after a pause.
constexpr double PAUSE_BEFORE_MARKER_SECONDS = 0.7;

// Whether `text` at `at` (after white space) goes on with a particle that runs a marker on into its
// sentence: 「第三章で述べたように」, 「第二章の終わりに」.
bool particle_follows(const QString& text, qsizetype at);

// The pattern of ChapterTemplate::from_text(chapter_template), with the same refusals.
ChapterPattern build_chapter_pattern(const QString& chapter_template);

// A run of ASCII digits or of the kanji numerals 〇一二三四五六七八九十百千万億; no value for
// anything else, for an empty string, and for a value beyond ChapterNumber's range.
std::optional<ChapterNumber> kanji_to_int(const QString& s);

// Unicode NFKC.
QString normalize_text(const QString& text);

// Every marker in the normalised text, in order: its number when the pattern has one, else an
// entry without a value. A numbered match whose number is out of range is left out.
std::vector<std::optional<ChapterNumber>> find_chapter_matches(const QString& text,
                                                               const ChapterPattern& pattern = DEFAULT_PATTERN);

// One spoken marker: when it was said and which chapter it opens.
struct ChapterMarker {
    double time = 0.0;
    ChapterNumber number = 0;
    bool operator==(const ChapterMarker&) const = default;
};

// A marker spoken within one segment's words, timed by the word holding its first character; no
// number for a fixed-phrase template.
struct WordMatch {
    double time = 0.0;
    std::optional<ChapterNumber> number;
    bool operator==(const WordMatch&) const = default;
};

// The markers spoken within one segment's words, in order.
std::vector<WordMatch> match_time_from_words(const std::vector<TranscriptWord>& words, const ChapterPattern& pattern);

// All markers of the transcript in time order, repeats within DEDUPE_WINDOW_SECONDS dropped; a
// fixed-phrase template numbers its markers 1, 2, 3, ... Of a numbered marker and its repeat, the
// first is kept, unless the word times show the first in mid-sentence (no pause before it, other
// speech before it in its word, or a particle right after it) and the repeat said on its own: then
// the repeat is the heading, and the first (「第三章で述べたように」, or 「第三者」 heard as 「第三章」)
// gives way to it.
std::vector<ChapterMarker> detect_chapter_boundaries(const std::vector<TranscriptSegment>& whisper_segments,
                                                     const ChapterPattern& pattern = DEFAULT_PATTERN);

// The words of each marker that detect_chapter_boundaries returns, in the same order, as the
// recogniser wrote them (normalised): "第三章", "第3章".
QStringList spoken_marker_texts(const std::vector<TranscriptSegment>& whisper_segments, const ChapterPattern& pattern);

// The times at which detect_chapter_boundaries dropped a repeat (heard within DEDUPE_WINDOW_SECONDS
// of the marker kept before it), in time order. Only a template without N is asked: said again
// within the window, a fixed phrase may as well open a short chapter, and the run's warning says so.
std::vector<double> dropped_repeat_times(const std::vector<TranscriptSegment>& whisper_segments,
                                         const ChapterPattern& pattern);

// One chapter's range of the recording.
struct ChapterSegment {
    double start = 0.0;
    double end = 0.0;
    ChapterNumber chapter_number = 0;
    bool operator==(const ChapterSegment&) const = default;
};

struct ChapterSegments {
    std::vector<ChapterSegment> segments;  // contiguous, from 0.0 to the audio's duration
    QStringList warnings;
    bool needs_review = false;  // no marker was found at all
};

ChapterSegments build_segments(const std::vector<ChapterMarker>& matches, double audio_duration);

// The warning build_segments gives for numbers missing between `before` and `after`.
QString numbering_gap_warning(ChapterNumber before, ChapterNumber after);

}  // namespace hakowake
