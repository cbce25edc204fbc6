#include "core/chapters/chapter_detect.h"

#include <QMap>
#include <algorithm>
#include <iterator>
#include <limits>

#include "core/errors.h"

namespace hakowake {

namespace {

struct NumeralValue {
    char16_t ch;
    int value;
};

// The 15 numeral characters; nothing else (no 零, 壱, 拾, 萬 or the circle ○) counts as a numeral.
constexpr NumeralValue KANJI_DIGITS[] = {{u'〇', 0}, {u'一', 1}, {u'二', 2}, {u'三', 3}, {u'四', 4},
                                         {u'五', 5}, {u'六', 6}, {u'七', 7}, {u'八', 8}, {u'九', 9}};
constexpr NumeralValue KANJI_SMALL_UNITS[] = {{u'十', 10}, {u'百', 100}, {u'千', 1000}};
constexpr NumeralValue KANJI_BIG_UNITS[] = {{u'万', 10000}, {u'億', 100000000}};

template <std::size_t N>
std::optional<int> lookup(const NumeralValue (&table)[N], QChar c) {
    for (const NumeralValue& entry : table)
        if (entry.ch == c.unicode()) return entry.value;
    return std::nullopt;
}

// Checked arithmetic: a numeral beyond the range has no value instead of wrapping round.
bool add_to(ChapterNumber& acc, ChapterNumber value) { return !__builtin_add_overflow(acc, value, &acc); }
bool multiply(ChapterNumber a, ChapterNumber b, ChapterNumber& out) { return !__builtin_mul_overflow(a, b, &out); }

bool is_ascii_digit(QChar c) { return c >= u'0' && c <= u'9'; }

// Unicode white space, exactly the characters QChar::isSpace accepts (and trimmed() removes):
// tab to carriage return, NEL and the separator categories. Written out rather than "\s" so that
// the meaning does not depend on the regex engine's Unicode mode.
const QString OPTIONAL_WHITE_SPACE = QStringLiteral("[\\t-\\r\\x{85}\\p{Z}]*");
const QString KANJI_CHARS = QStringLiteral("〇一二三四五六七八九十百千万億");
const QString NUMBER_GROUP = QStringLiteral("([0-9]+|[") + KANJI_CHARS + QStringLiteral("]+)");

const QString EMPTY_TEMPLATE_MESSAGE = QStringLiteral("章の合言葉が空です。「第N章」のように入力してください。");
const QString LONE_N_MESSAGE = QStringLiteral(
    "章の合言葉が「N」だけだと、文章中のあらゆる数字を章の境目として誤検出してしまいます。"
    "「第N章」のように前後に言葉を付けてください。");

// Whether a match counts, and its number. A numbered match whose numeral is out of range is no marker.
bool read_match(const QRegularExpressionMatch& match, const ChapterPattern& pattern,
                std::optional<ChapterNumber>& number) {
    if (!pattern.has_number) {
        number.reset();
        return true;
    }
    number = kanji_to_int(match.captured(1));
    return number.has_value();
}

// Every character stands for itself. Only ASCII characters other than letters and digits have a
// meaning in the pattern syntax; a backslash before one of them makes it literal, while all other
// characters (the Japanese ones included) are left as typed, so the default template gives the
// plain CHAPTER_RE.
QString literal(const QString& text) {
    QString out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        if (c.unicode() == 0) {
            out += QStringLiteral("\\x{0}");
        } else if (c.unicode() < 0x80 && !c.isLetterOrNumber()) {
            out += QLatin1Char('\\');
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

struct Detection {
    double time = 0.0;
    std::optional<ChapterNumber> number;
    QString text;
    // Whether the words show it said on its own (after a pause, first in its word, no particle
    // after it); unknown for a marker found in a segment's text.
    std::optional<bool> on_its_own;
};

}  // namespace

const QString DEFAULT_CHAPTER_TEMPLATE = QStringLiteral("第N章");
const QString CHAPTER_RE =
    QStringLiteral("第") + OPTIONAL_WHITE_SPACE + NUMBER_GROUP + OPTIONAL_WHITE_SPACE + QStringLiteral("章");
const ChapterPattern DEFAULT_PATTERN = build_chapter_pattern(DEFAULT_CHAPTER_TEMPLATE);

const ChapterTemplate& default_chapter_template() {
    static const ChapterTemplate read = ChapterTemplate::from_text(DEFAULT_CHAPTER_TEMPLATE);
    return read;
}

ChapterTemplate ChapterTemplate::from_text(const QString& text) {
    if (text.trimmed().isEmpty()) throw OperationFailure(EMPTY_TEMPLATE_MESSAGE);
    const qsizetype n = text.indexOf(QLatin1Char('N'));
    if (n < 0) return {text, {QRegularExpression(literal(text)), false}, {}, {}};

    const QString prefix = text.left(n);
    const QString suffix = text.mid(n + 1);
    if (prefix.trimmed().isEmpty() && suffix.trimmed().isEmpty()) throw OperationFailure(LONE_N_MESSAGE);
    // Prefix and suffix stand literally, untrimmed: a space typed in the template must be spoken there.
    const QString re = literal(prefix) + OPTIONAL_WHITE_SPACE + NUMBER_GROUP + OPTIONAL_WHITE_SPACE + literal(suffix);
    return {text, {QRegularExpression(re), true}, prefix, suffix};
}

ChapterPattern build_chapter_pattern(const QString& chapter_template) {
    return ChapterTemplate::from_text(chapter_template).pattern;
}

std::optional<ChapterNumber> kanji_to_int(const QString& s) {
    if (s.isEmpty()) return std::nullopt;
    if (std::all_of(s.begin(), s.end(), is_ascii_digit)) {
        ChapterNumber value = 0;
        for (QChar c : s)
            if (!multiply(value, 10, value) || !add_to(value, c.unicode() - u'0')) return std::nullopt;
        return value;
    }

    ChapterNumber total = 0;
    ChapterNumber section = 0;
    ChapterNumber pending = 0;
    for (QChar c : s) {
        if (const auto digit = lookup(KANJI_DIGITS, c)) {
            pending = *digit;  // digits replace each other: 一二 reads 2
        } else if (const auto unit = lookup(KANJI_SMALL_UNITS, c)) {
            ChapterNumber part = 0;
            if (!multiply(pending == 0 ? 1 : pending, *unit, part) || !add_to(section, part)) return std::nullopt;
            pending = 0;
        } else if (const auto big = lookup(KANJI_BIG_UNITS, c)) {
            ChapterNumber part = 0;
            if (!add_to(section, pending) || !multiply(section == 0 ? 1 : section, *big, part) || !add_to(total, part))
                return std::nullopt;
            section = 0;
            pending = 0;
        } else {
            return std::nullopt;
        }
    }
    if (!add_to(total, section) || !add_to(total, pending)) return std::nullopt;
    return total;
}

QString normalize_text(const QString& text) { return text.normalized(QString::NormalizationForm_KC); }

bool particle_follows(const QString& text, qsizetype at) {
    while (at < text.size() && text.at(at).isSpace()) ++at;
    static const QStringList particles = {QStringLiteral("で"),   QStringLiteral("に"),   QStringLiteral("を"),
                                          QStringLiteral("の"),   QStringLiteral("は"),   QStringLiteral("が"),
                                          QStringLiteral("も"),   QStringLiteral("と"),   QStringLiteral("へ"),
                                          QStringLiteral("から"), QStringLiteral("まで"), QStringLiteral("より")};
    const QStringView rest = QStringView(text).mid(at);
    return std::any_of(particles.begin(), particles.end(), [rest](const QString& p) { return rest.startsWith(p); });
}

std::vector<std::optional<ChapterNumber>> find_chapter_matches(const QString& text, const ChapterPattern& pattern) {
    std::vector<std::optional<ChapterNumber>> found;
    auto it = pattern.regex.globalMatch(normalize_text(text));
    while (it.hasNext()) {
        std::optional<ChapterNumber> number;
        if (read_match(it.next(), pattern, number)) found.push_back(number);
    }
    return found;
}

namespace {

// The markers spoken within one segment's words, with the words matched. `spoken_until` is where
// the speech before these words ended (minus infinity at the start); it is moved on past them.
std::vector<Detection> word_detections(const std::vector<TranscriptWord>& words, const ChapterPattern& pattern,
                                       double& spoken_until) {
    struct WordRange {
        qsizetype end;  // the range begins where the previous one ends
        double start_time;
        double silence_before;  // since the speech before it; words without speech have none
    };
    std::vector<WordRange> ranges;
    ranges.reserve(words.size());
    QString joined;
    for (const TranscriptWord& w : words) {
        const QString text = normalize_text(w.text);
        joined += text;
        const bool spoken = !text.trimmed().isEmpty();
        ranges.push_back({joined.size(), w.start, spoken ? w.start - spoken_until : 0.0});
        if (spoken) spoken_until = std::max(spoken_until, w.end);
    }

    std::vector<Detection> found;
    auto it = pattern.regex.globalMatch(joined);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        std::optional<ChapterNumber> number;
        if (!read_match(match, pattern, number)) continue;
        // The first range ending behind the match's first character holds it; an empty word's
        // range ends where it begins, so it is never the one.
        const qsizetype first = match.capturedStart(0);
        const auto word =
            std::partition_point(ranges.begin(), ranges.end(), [first](const WordRange& r) { return r.end <= first; });
        const qsizetype word_begins = word == ranges.begin() ? 0 : std::prev(word)->end;
        const bool on_its_own = word->silence_before >= PAUSE_BEFORE_MARKER_SECONDS && word_begins == first &&
                                !particle_follows(joined, match.capturedEnd(0));
        found.push_back({word->start_time, number, match.captured(0), on_its_own});
    }
    return found;
}

}  // namespace

std::vector<WordMatch> match_time_from_words(const std::vector<TranscriptWord>& words, const ChapterPattern& pattern) {
    std::vector<WordMatch> found;
    double spoken_until = -std::numeric_limits<double>::infinity();
    for (const Detection& d : word_detections(words, pattern, spoken_until)) found.push_back({d.time, d.number});
    return found;
}

namespace {

// Every match of the transcript, in time order.
std::vector<Detection> detections_of(const std::vector<TranscriptSegment>& whisper_segments,
                                     const ChapterPattern& pattern) {
    std::vector<Detection> detections;
    double spoken_until = -std::numeric_limits<double>::infinity();
    for (const TranscriptSegment& segment : whisper_segments) {
        if (!segment.words.empty()) {
            const std::vector<Detection> found = word_detections(segment.words, pattern, spoken_until);
            detections.insert(detections.end(), found.begin(), found.end());
        } else {
            auto it = pattern.regex.globalMatch(normalize_text(segment.text));
            while (it.hasNext()) {
                const QRegularExpressionMatch match = it.next();
                std::optional<ChapterNumber> number;
                if (read_match(match, pattern, number))
                    detections.push_back({segment.start, number, match.captured(0), std::nullopt});
            }
        }
    }
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.time < b.time; });
    return detections;
}

// The detections kept; the times of those dropped as repeats go to `dropped`. Compared with the last
// retained detection only, so a long run of repeats keeps one every 30 s. A numbered marker heard in
// mid-sentence gives way to its repeat said on its own, which goes on from its own time.
std::vector<Detection> without_repeats(const std::vector<Detection>& detections, const ChapterPattern& pattern,
                                       std::vector<double>* dropped = nullptr) {
    std::vector<Detection> retained;
    for (const Detection& d : detections) {
        if (!retained.empty()) {
            Detection& last = retained.back();
            const bool close = d.time - last.time < DEDUPE_WINDOW_SECONDS;
            if (close && (!pattern.has_number || d.number == last.number)) {
                const bool heading_after_mention =
                    pattern.has_number && last.on_its_own == false && d.on_its_own == true;
                if (dropped) dropped->push_back(heading_after_mention ? last.time : d.time);
                if (heading_after_mention) last = d;
                continue;
            }
        }
        retained.push_back(d);
    }
    return retained;
}

}  // namespace

std::vector<ChapterMarker> detect_chapter_boundaries(const std::vector<TranscriptSegment>& whisper_segments,
                                                     const ChapterPattern& pattern) {
    const std::vector<Detection> retained = without_repeats(detections_of(whisper_segments, pattern), pattern);
    std::vector<ChapterMarker> markers;
    markers.reserve(retained.size());
    for (std::size_t i = 0; i < retained.size(); ++i) {
        const ChapterNumber number =
            pattern.has_number ? retained[i].number.value_or(0) : static_cast<ChapterNumber>(i + 1);
        markers.push_back({retained[i].time, number});
    }
    return markers;
}

QStringList spoken_marker_texts(const std::vector<TranscriptSegment>& whisper_segments, const ChapterPattern& pattern) {
    QStringList texts;
    for (const Detection& d : without_repeats(detections_of(whisper_segments, pattern), pattern))
        texts << d.text.trimmed();
    return texts;
}

std::vector<double> dropped_repeat_times(const std::vector<TranscriptSegment>& whisper_segments,
                                         const ChapterPattern& pattern) {
    std::vector<double> dropped;
    if (!pattern.has_number) without_repeats(detections_of(whisper_segments, pattern), pattern, &dropped);
    return dropped;
}

ChapterSegments build_segments(const std::vector<ChapterMarker>& matches, double audio_duration) {
    ChapterSegments result;
    if (matches.empty()) {
        result.segments.push_back({0.0, audio_duration, 1});
        result.warnings << QStringLiteral(
            "合言葉が検出されませんでした。全体を1ファイルとして保存しました。"
            "「章の合言葉」欄(コマンドラインでは --template)の設定が実際の発言と違う可能性があります。"
            "設定をご確認のうえ、もう一度お試しください。");
        result.needs_review = true;
        return result;
    }

    // The first marker's own time is not a boundary: whatever precedes it belongs to the first chapter.
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const double start = i == 0 ? 0.0 : matches[i].time;
        const double end = i + 1 < matches.size() ? matches[i + 1].time : audio_duration;
        result.segments.push_back({start, end, matches[i].number});
    }

    QMap<ChapterNumber, int> counts;  // ordered, so duplicates and gaps come out ascending
    for (const ChapterSegment& s : result.segments) ++counts[s.chapter_number];

    QStringList dupes;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > 1) dupes << QString::number(it.key());
    if (!dupes.isEmpty())
        result.warnings << QStringLiteral(
                               "章番号が重複しています: [%1]。聞き間違いの可能性があります。"
                               "出力されたファイル名(「_重複2」等)を確認し、必要なら手動でファイル名を直してください。")
                               .arg(dupes.join(QStringLiteral(", ")));

    const QList<ChapterNumber> numbers = counts.keys();
    for (qsizetype i = 0; i + 1 < numbers.size(); ++i) {
        // Both are non-negative, so the difference cannot overflow.
        if (numbers[i + 1] - numbers[i] > 1) result.warnings << numbering_gap_warning(numbers[i], numbers[i + 1]);
    }
    return result;
}

QString numbering_gap_warning(ChapterNumber before, ChapterNumber after) {
    return QStringLiteral(
               "章番号に欠番があります: %1と%2の間。聞き取れなかった可能性があります。"
               "該当区間の音声を確認してください。")
        .arg(QString::number(before), QString::number(after));
}

}  // namespace hakowake
