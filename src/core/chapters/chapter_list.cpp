/*
 * Turns the detected chapters and the long pauses of a transcript into a plain-text list that can
 * be edited by hand, and reads such a list back into chapters. On the way out, chapter_openings
 * finds speech that starts after a pause, offered_openings picks the openings worth showing, and
 * chapter_list_text writes them as "#" lines among the chapter lines. On the way in,
 * read_chapter_list loads the file, parse_chapter_list checks it line by line and markers_of
 * reduces the result to markers. Writer and parser share one line format (time, number, heard
 * words), so a change to either has to be matched in the other.
 */
#include "core/chapters/chapter_list.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/failure_text.h"

namespace hakowake {

const QString CHAPTER_LIST_FILE_NAME = QStringLiteral("章の一覧.txt");

namespace {

// A stretch of nothing heard shorter than this is a breath between words, not a place to start a chapter.
constexpr double kMinimumPause = 1.0;
// An opening this close to a chapter's marker is that chapter's own start.
constexpr double kUsedWithin = 3.0;
// How many openings the list offers: over the whole recording, and within each gap in the numbering.
constexpr std::size_t kLongestPauses = 10;
constexpr std::size_t kPausesPerGap = 3;
// What the list shows of the words heard at an opening.
constexpr qsizetype kHeardLength = 24;
// A list of many thousands of chapters is still far below this.
constexpr qint64 kMaxListBytes = 16'000'000;

// White space is collapsed before the length is taken, so line breaks in the transcript neither
// count nor reach the list. A cut text is kHeardLength code units plus the ellipsis.
QString shortened(const QString& text) {
    const QString one_line = text.simplified();
    return one_line.size() <= kHeardLength ? one_line : one_line.left(kHeardLength) + QStringLiteral("…");
}

// Writes the fields in the order parse_chapter_list expects. Heard words that are blank leave no
// trailing space, and simplified() keeps the entry on one line, which matters because the parser
// splits the text at line breaks.
QString chapter_line(double time, const QString& number, const QString& heard) {
    QString line = chapter_time_text(time) + QLatin1Char(' ') + number;
    if (!heard.simplified().isEmpty()) line += QLatin1Char(' ') + heard.simplified();
    return line;
}

// The distance counts in both directions and the limit itself is outside: with a chapter at 100.0,
// an opening at 102.9 is used and one at 103.0 is still free.
bool used_by_a_chapter(const ChapterOpening& opening, const std::vector<ListedChapter>& chapters) {
    return std::any_of(chapters.begin(), chapters.end(),
                       [&](const ListedChapter& c) { return std::abs(c.time - opening.time) < kUsedWithin; });
}

// The `count` openings after the longest pauses among `openings`, in time order.
std::vector<ChapterOpening> longest(std::vector<ChapterOpening> openings, std::size_t count) {
    // The stable sort lets the earlier of two equally long pauses win the last place, given input
    // in time order. A count of 0 gives an empty result.
    std::stable_sort(openings.begin(), openings.end(),
                     [](const ChapterOpening& a, const ChapterOpening& b) { return a.pause > b.pause; });
    if (openings.size() > count) openings.resize(count);
    std::sort(openings.begin(), openings.end(),
              [](const ChapterOpening& a, const ChapterOpening& b) { return a.time < b.time; });
    return openings;
}

// Reads "h:mm:ss.s" or "mm:ss.s" into seconds, e.g. "0:12:34.5" as 0 + 720 + 34.5 = 754.5. The
// pattern takes ASCII digits and an ASCII colon only and allows no surrounding space, so callers
// normalise and trim first.
std::optional<double> parse_time(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(?:([0-9]+):)?([0-9]{1,2}):([0-9]{1,2}(?:\\.[0-9]+)?)$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const double hours = m.captured(1).isEmpty() ? 0.0 : m.captured(1).toDouble();
    const double minutes = m.captured(2).toDouble();
    const double seconds = m.captured(3).toDouble();
    // Minutes are held below 60 only when hours are given: "90:00" is 5400 seconds, while
    // "1:90:00" is refused. Seconds must be below 60 in both forms.
    if (seconds >= 60.0 || (!m.captured(1).isEmpty() && minutes >= 60.0)) return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

}  // namespace

// The result is a form parse_time accepts, but only to a tenth of a second, so a time that goes
// through the list may shift by up to 0.05 s. Negative times are written as zero.
QString chapter_time_text(double seconds) {
    // Rounding comes before the split into fields so that a carry reaches the minutes: 59.96
    // becomes 600 tenths and reads 0:01:00.0, not 0:00:60.0.
    const auto tenths = static_cast<qint64>(std::llround(std::max(seconds, 0.0) * 10.0));
    return QStringLiteral("%1:%2:%3.%4")
        .arg(tenths / 36000)
        .arg(tenths / 600 % 60, 2, 10, QLatin1Char('0'))
        .arg(tenths / 10 % 60, 2, 10, QLatin1Char('0'))
        .arg(tenths % 10);
}

// Pairs markers and spoken words by index, which relies on both calls getting the same segments
// and pattern. value() gives an empty string where there is no text for an index, so such a
// chapter is just listed without words.
std::vector<ListedChapter> detected_chapters(const Transcript& transcript, const ChapterPattern& pattern) {
    const std::vector<ChapterMarker> markers = detect_chapter_boundaries(transcript.segments, pattern);
    const QStringList heard = spoken_marker_texts(transcript.segments, pattern);
    std::vector<ListedChapter> chapters;
    for (std::size_t i = 0; i < markers.size(); ++i)
        chapters.push_back({markers[i].time, markers[i].number, heard.value(static_cast<qsizetype>(i))});
    return chapters;
}

// Finds the places where speech resumes after at least kMinimumPause of silence. All pieces are
// put in order of start time, then swept once while remembering how far speech has reached.
std::vector<ChapterOpening> chapter_openings(const Transcript& transcript) {
    // What was heard, piece by piece: the words, or a segment as a whole where it has none.
    struct Heard {
        double start;
        double end;
        QString from_here;  // this piece and the rest of its segment
    };
    std::vector<Heard> pieces;
    for (const TranscriptSegment& s : transcript.segments) {
        // A segment without word times is a single piece, so pauses inside it cannot be seen.
        if (s.words.empty()) {
            if (!s.text.trimmed().isEmpty()) pieces.push_back({s.start, s.end, s.text});
            continue;
        }
        for (std::size_t i = 0; i < s.words.size(); ++i) {
            // Blank words are left out so that their time span does not shorten or hide a pause.
            if (s.words[i].text.trimmed().isEmpty()) continue;
            QString rest;
            for (std::size_t j = i; j < s.words.size(); ++j) rest += s.words[j].text;
            pieces.push_back({s.words[i].start, s.words[i].end, rest});
        }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Heard& a, const Heard& b) { return a.start < b.start; });
    std::vector<ChapterOpening> openings;
    double heard_until = 0.0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const double pause = pieces[i].start - heard_until;
        // The first piece is never an opening, however long the silence before it, because nothing
        // was heard earlier.
        if (i > 0 && pause >= kMinimumPause)
            openings.push_back({pieces[i].start, pause, shortened(pieces[i].from_here)});
        // The latest end so far is kept, not the end of the last piece, because pieces may
        // overlap. After pieces 0–10 and 2–3, one starting at 10.5 has a pause of 0.5, not 7.5.
        heard_until = std::max(heard_until, pieces[i].end);
    }
    return openings;
}

std::optional<double> parse_chapter_time(const QString& text) { return parse_time(normalize_text(text).trimmed()); }

// Chooses which unused openings to show. An opening is offered if it is among the longest of the
// whole recording or among the longest of its own numbering gap. Each one carries the first
// missing number of its gap (0 outside a gap) and the index of the chapter before it. Openings
// ahead of the first chapter also carry index 0, but with missing number 0.
std::vector<OfferedOpening> offered_openings(const std::vector<ListedChapter>& chapters, const Transcript& transcript) {
    std::vector<ChapterOpening> unused;
    for (const ChapterOpening& o : chapter_openings(transcript))
        if (!used_by_a_chapter(o, chapters)) unused.push_back(o);
    // Taken from the unused openings only, so pauses in front of known chapters do not use up the
    // places.
    const std::vector<ChapterOpening> candidates = longest(unused, kLongestPauses);
    std::vector<OfferedOpening> offered;
    // Before the first chapter, and after each chapter up to the next one, in time order.
    const auto between = [&](double from, double to, ChapterNumber missing, std::size_t after, std::size_t own_pauses) {
        std::vector<ChapterOpening> inside;
        for (const ChapterOpening& o : unused)
            if (o.time > from && o.time < to) inside.push_back(o);
        // Inside a gap in the numbering, its own longest pauses even if the recording has longer ones.
        std::vector<ChapterOpening> shown = longest(inside, own_pauses);
        // Adds the recording-wide choices that fall in this stretch and are not there yet.
        // Comparing times exactly works because both lists are copies from `unused`. The additions
        // go to the end, hence the sort that follows.
        for (const ChapterOpening& o : candidates)
            if (o.time > from && o.time < to &&
                std::none_of(shown.begin(), shown.end(), [&](const ChapterOpening& s) { return s.time == o.time; }))
                shown.push_back(o);
        std::sort(shown.begin(), shown.end(),
                  [](const ChapterOpening& a, const ChapterOpening& b) { return a.time < b.time; });
        for (const ChapterOpening& o : shown) offered.push_back({o, missing, after});
    };
    // Lies below any opening's time, since the range test excludes its lower bound.
    const double before_all = -1.0;
    between(before_all, chapters.empty() ? transcript.duration : chapters.front().time, 0, 0, 0);
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const bool last = i + 1 == chapters.size();
        const double next = last ? transcript.duration : chapters[i + 1].time;
        // Only a jump upwards by more than one is a gap: 3 to 6 is one, with 4 as the missing
        // number; 3 to 4, a repeated number or a step back is not. After the last chapter there is
        // no next number to compare with.
        const bool gap = !last && chapters[i + 1].number - chapters[i].number > 1;
        between(chapters[i].time, next, gap ? chapters[i].number + 1 : 0, i, gap ? kPausesPerGap : 0);
    }
    return offered;
}

// Gives one message for each gap in the numbering, naming the likeliest starts of the missing
// chapters. The openings come from offered_openings, so the places named here are also in the
// written list.
std::vector<MissingHeadingHint> missing_heading_hints(const std::vector<ListedChapter>& chapters,
                                                      const Transcript& transcript) {
    constexpr std::size_t most_named = 3;
    const std::vector<OfferedOpening> offered = offered_openings(chapters, transcript);
    std::vector<MissingHeadingHint> hints;
    for (std::size_t i = 0; i + 1 < chapters.size(); ++i) {
        const ChapterNumber before = chapters[i].number;
        const ChapterNumber after = chapters[i + 1].number;
        if (after - before <= 1) continue;
        std::vector<ChapterOpening> inside;
        for (const OfferedOpening& o : offered)
            if (o.in_gap() && o.after_chapter == i) inside.push_back(o.opening);
        const QString gap = QStringLiteral("第%1章と第%2章の間").arg(before).arg(after);
        // This happens only when the gap holds no unused opening at all, because offered_openings
        // gives a gap its own longest pauses even if the rest of the recording has longer ones.
        if (inside.empty()) {
            hints.push_back({before, after,
                             QStringLiteral("%1には長い間(ま)がなく、抜けた章の始まりの見当がつきません。"
                                            "該当区間の音声を確認してください。")
                                 .arg(gap)});
            continue;
        }
        // One place per missing chapter, at most three. From 3 to 6 the two longest pauses are
        // taken and, back in time order, named 4 and 5; from 3 to 10 three are named 4, 5 and 6.
        // With fewer pauses than missing chapters, the lowest missing numbers are the ones named.
        const auto missing = static_cast<std::size_t>(std::min<ChapterNumber>(after - before - 1, most_named));
        std::stable_sort(inside.begin(), inside.end(),
                         [](const ChapterOpening& a, const ChapterOpening& b) { return a.pause > b.pause; });
        inside.resize(std::min(inside.size(), missing));
        std::sort(inside.begin(), inside.end(),
                  [](const ChapterOpening& a, const ChapterOpening& b) { return a.time < b.time; });
        QStringList places;
        for (std::size_t k = 0; k < inside.size(); ++k)
            places << QStringLiteral("第%1章は%2の「%3」(前に%4秒の間)")
                          .arg(before + static_cast<ChapterNumber>(k) + 1)
                          .arg(chapter_time_text(inside[k].time), inside[k].heard.simplified())
                          .arg(inside[k].pause, 0, 'f', 1);
        hints.push_back({before, after,
                         QStringLiteral("%1で抜けた章の始まりは、長い間(ま)のあとの次の所かもしれません: %2。"
                                        "聞いて確かめてください。")
                             .arg(gap, places.join(QStringLiteral("、")))});
    }
    return hints;
}

// The explanations and offered openings start with "#", so the parser skips them and an unedited
// list reads back as just the chapters. An opening becomes a chapter once its "# " is removed. A
// "?" left in place of the number is then refused by parse_chapter_list.
QString chapter_list_text(const std::vector<ListedChapter>& chapters, const Transcript& transcript) {
    QStringList lines{
        QStringLiteral(
            "# 章の一覧です。1行に1章を「開始時刻 章番号 聞こえた言葉」の順に書きます(例: 0:12:34.5 3 第3章)。"),
        QStringLiteral(
            "# 時刻は 時:分:秒 で、秒には小数も書けます。章番号は数字か漢数字です。聞こえた言葉は省けます。"),
        QStringLiteral("# 行は時刻の順に並べてください。最初の章は録音の頭から始まります。"),
        QStringLiteral("# 「#」で始まる行と空の行は読み飛ばします。「# 0:…」の行は章が始まるかもしれない所"
                       "(長い間(ま)のあとの出だし)です。"),
        QStringLiteral("# その所から章を始めるには、行の頭の「# 」を消し、「?」を章番号に書き換えてください。"),
    };
    // The openings stand among the chapters in time order, so that a line taken in place keeps the
    // list in order.
    const std::vector<OfferedOpening> offered = offered_openings(chapters, transcript);
    // Writes the offered openings strictly between two times and returns how many there were,
    // which the gap branch needs to say that it has none.
    const auto openings_until = [&](double from, double to, const QString& number) {
        std::size_t shown = 0;
        for (const OfferedOpening& o : offered) {
            if (o.opening.time <= from || o.opening.time >= to) continue;
            lines << QStringLiteral("# ") + chapter_line(o.opening.time, number, o.opening.heard);
            ++shown;
        }
        return shown;
    };
    const double before_all = -1.0;
    openings_until(before_all, chapters.empty() ? transcript.duration : chapters.front().time, QStringLiteral("?"));
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const ListedChapter& c = chapters[i];
        lines << chapter_line(c.time, QString::number(c.number), c.heard);
        const bool last = i + 1 == chapters.size();
        const double next = last ? transcript.duration : chapters[i + 1].time;
        // Has to be the same gap test as in offered_openings, so that the gap note stands above
        // openings that were chosen for that gap.
        if (last || chapters[i + 1].number - c.number <= 1) {
            openings_until(c.time, next, QStringLiteral("?"));
            continue;
        }
        lines << QStringLiteral("# 章番号が%1と%2の間で抜けています。この間の、長い間(ま)のあとの出だし:")
                     .arg(c.number)
                     .arg(chapters[i + 1].number);
        // Every opening in the gap is given the first missing number, so in a gap from 3 to 6 all
        // of them read 4. Taking a second one means changing its number by hand.
        if (openings_until(c.time, next, QString::number(c.number + 1)) == 0)
            lines << QStringLiteral("# (この間には長い間(ま)がありません)");
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Stops at the first bad line with a message giving its number in the file, counted from 1 with
// comments and empty lines included. On success the list is not empty and its times rise strictly
// and lie before `duration`. Chapter numbers are not compared with each other, so they may skip,
// repeat or fall.
std::vector<ListedChapter> parse_chapter_list(const QString& text, double duration, const QString& source_name) {
    static const QRegularExpression fields(QStringLiteral("^(\\S+)(?:\\s+(\\S+))?(?:\\s+(.*))?$"));
    std::vector<ListedChapter> chapters;
    // The line of the last accepted chapter, which need not be the line directly above, since
    // comments may stand between.
    qsizetype previous_line = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const qsizetype number = i + 1;
        // Full-width digits, colon and space, as an input method may type them, count as the plain ones.
        const QString line = normalize_text(lines[i]).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const auto refuse = [&](const QString& why) {
            return OperationFailure(QStringLiteral("章の一覧「%1」の%2行目: %3").arg(source_name).arg(number).arg(why));
        };
        const QRegularExpressionMatch m = fields.match(line);
        // The number and the words are optional in the pattern so that a missing number gets its
        // own message below. A line that does not match at all leaves the time empty and is
        // refused here.
        const std::optional<double> time = parse_time(m.captured(1));
        if (!time)
            throw refuse(QStringLiteral("時刻「%1」が読めません。「0:12:34.5」(時:分:秒)のように書いてください。")
                             .arg(m.captured(1)));
        if (m.captured(2).isEmpty())
            throw refuse(
                QStringLiteral("章番号がありません。「0:12:34.5 3 第3章」のように、"
                               "開始時刻・章番号・聞こえた言葉の順に書いてください。"));
        const std::optional<ChapterNumber> chapter = kanji_to_int(m.captured(2));
        if (!chapter)
            throw refuse(
                QStringLiteral("章番号「%1」が読めません。「3」や「三」のように書いてください。").arg(m.captured(2)));
        // A start exactly at the end is refused too, as that chapter would have no length.
        if (*time >= duration)
            throw refuse(QStringLiteral("時刻 %1 は録音の外です(録音の長さは %2 です)。")
                             .arg(chapter_time_text(*time), chapter_time_text(duration)));
        // Comparing with the last chapter is enough, because those before it are already in rising
        // order.
        if (!chapters.empty() && *time == chapters.back().time)
            throw refuse(QStringLiteral("時刻 %1 は%2行目と同じです。同じ時刻から2つの章は始められません。")
                             .arg(chapter_time_text(*time))
                             .arg(previous_line));
        if (!chapters.empty() && *time < chapters.back().time)
            throw refuse(QStringLiteral("時刻 %1 が%2行目の時刻 %3 より前です。章は始まる時刻の順に並べてください。")
                             .arg(chapter_time_text(*time))
                             .arg(previous_line)
                             .arg(chapter_time_text(chapters.back().time)));
        chapters.push_back({*time, *chapter, m.captured(3).trimmed()});
        previous_line = number;
    }
    if (chapters.empty())
        throw OperationFailure(QStringLiteral("章の一覧「%1」に章の行が1つもありません。"
                                              "「0:12:34.5 3 第3章」のような行を書いてください。")
                                   .arg(source_name));
    return chapters;
}

// Failures to reach or read the file raise OsError, while content that cannot be used raises
// OperationFailure. The content messages name the file without its folder.
std::vector<ListedChapter> read_chapter_list(const QString& path, double duration) {
    if (QFileInfo(path).isDir())
        throw OsError(QStringLiteral("章の一覧ファイルではなくフォルダが指定されました: %1").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(system_failure_message(QStringLiteral("章の一覧ファイルを開けません"), path, file.errorString()));
    // One byte more than the limit is asked for, so an oversized file is recognised without
    // loading all of it.
    const QByteArray data = file.read(kMaxListBytes + 1);
    // A failed read also returns just a byte array, so the file's error state is what tells it
    // from an empty or short file.
    if (file.error() != QFileDevice::NoError)
        throw OsError(
            system_failure_message(QStringLiteral("章の一覧ファイルを読み込めません"), path, file.errorString()));
    const QString name = QFileInfo(path).fileName();
    if (data.size() > kMaxListBytes)
        throw OperationFailure(
            QStringLiteral("章の一覧「%1」が大きすぎます(%2MBまで)。").arg(name).arg(kMaxListBytes / 1'000'000));
    // Stateless makes a character cut off at the end of the data count as an error instead of
    // being held back for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens on conversion to QString, so hasError() means something only after this
    // line.
    const QString text = utf8.decode(data);
    if (utf8.hasError())
        throw OperationFailure(
            QStringLiteral("章の一覧「%1」が読めません。UTF-8 のテキストファイルにしてください。").arg(name));
    return parse_chapter_list(text, duration, name);
}

// Drops the heard words and keeps the order, so the rising times checked by the parser carry over
// to the markers.
std::vector<ChapterMarker> markers_of(const std::vector<ListedChapter>& chapters) {
    std::vector<ChapterMarker> markers;
    markers.reserve(chapters.size());
    for (const ListedChapter& c : chapters) markers.push_back({c.time, c.number});
    return markers;
}

}  // namespace hakowake
