/*
 * Reads a finished result folder back and turns its chapters into a list that a person can check
 * and correct. The folder yields a transcript and a time-ordered chapter list; the review derives
 * lengths and doubts from those two, and each edit returns a changed copy of the list. The caller
 * holds the current list, since no state is kept here between calls. Lengths and doubts depend on
 * neighbouring chapters, so they have to be derived again after an edit. Times are seconds from
 * the start of the recording.
 */
#include "core/runs/chapter_review.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "core/audio/audio_io.h"
#include "core/chapters/marker_recovery.h"
#include "core/errors.h"
#include "core/runs/cd_fill.h"
#include "core/runs/daisy_book.h"
#include "core/runs/output_folders.h"
#include "core/runs/reading_options.h"

namespace hakowake {

namespace {

// A marker of the list and a word or marker of the transcript this close are the same place (the
// list keeps tenths of a second).
constexpr double kSamePlace = 0.15;

// The list keeps tenths: two times of the same tenth are one time there.
qint64 tenths(double seconds) { return std::llround(seconds * 10.0); }

// A listed time may be rounded to tenths while the word keeps its full precision, so equality
// would miss it: a word at 83.26 stands in the list as 83.3, a difference of 0.04.
bool recovered_at(const Transcript& transcript, double time) {
    for (const TranscriptSegment& s : transcript.segments)
        for (const TranscriptWord& w : s.words)
            if (w.recovered && std::abs(w.start - time) < kSamePlace) return true;
    return false;
}

// Both ends are inclusive and `first` must not exceed `last`. Between chapters 3 and 7 the caller
// passes 4 and 6, giving 第4〜6章; a single missing number gets the short form.
QString missing_numbers_text(ChapterNumber first, ChapterNumber last) {
    return first == last ? QStringLiteral("第%1章").arg(first) : QStringLiteral("第%1〜%2章").arg(first).arg(last);
}

// The index is unsigned, so a "no selection" of -1 converted to it becomes huge and fails the same
// test. An empty list refuses every index.
void check_index(const std::vector<ListedChapter>& chapters, std::size_t index) {
    if (index >= chapters.size())
        throw OperationFailure(QStringLiteral("章が選ばれていません。章の一覧から章を1つ選んでください。"));
}

}  // namespace

// Needs `chapters` in time order, because each length is the distance to the next start; a list
// out of order would give negative lengths.
std::vector<ReviewedChapter> reviewed_chapters(const std::vector<ListedChapter>& chapters, const Transcript& transcript,
                                               const ChapterPattern& pattern) {
    const std::vector<ChapterMarker> in_passing = markers_named_in_warnings(transcript.segments, pattern);
    std::vector<ReviewedChapter> reviewed;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const ListedChapter& c = chapters[i];
        // With starts 0, 60 and 200 and a recording of 300 seconds, the lengths are 60, 140 and
        // 100.
        ReviewedChapter r{c, (i + 1 < chapters.size() ? chapters[i + 1].time : transcript.duration) - c.time, {}};
        if (i > 0) {
            // Only the direct neighbour is compared, and the first chapter gets no numbering doubt
            // whatever its number. For 1, 2, 5, 3, 4 the 5 is told that 3 to 4 are missing, the 3
            // that it is lower than the one before, and the 4 follows the 3 without a doubt.
            const ChapterNumber before = chapters[i - 1].number;
            if (c.number > before + 1)
                r.doubts << QStringLiteral("前に%1が抜けています").arg(missing_numbers_text(before + 1, c.number - 1));
            else if (c.number == before)
                r.doubts << QStringLiteral("番号が前の章と同じです");
            else if (c.number < before)
                r.doubts << QStringLiteral("番号が前の章より小さくなっています");
        }
        // Independent of the numbering tests above, so one chapter can collect several doubts.
        if (std::any_of(in_passing.begin(), in_passing.end(),
                        [&](const ChapterMarker& m) { return std::abs(m.time - c.time) < kSamePlace; }))
            r.doubts << QStringLiteral("文の途中で章の名前が出た所です");
        if (recovered_at(transcript, c.time)) r.doubts << QStringLiteral("聞き取れなかった区切りを補った所です");
        reviewed.push_back(std::move(r));
    }
    return reviewed;
}

std::vector<ListedChapter> with_chapter_added(const std::vector<ListedChapter>& chapters, const ListedChapter& added,
                                              double duration) {
    // The end is exclusive: a chapter starting exactly at the duration would have no length.
    if (added.time < 0.0 || added.time >= duration)
        throw OperationFailure(QStringLiteral("時刻 %1 は録音の外です(録音の長さは %2 です)。")
                                   .arg(chapter_time_text(added.time), chapter_time_text(duration)));
    if (added.number < 0) throw OperationFailure(QStringLiteral("章番号は0以上の数にしてください。"));
    // Compared as the list will store them, not by distance: 12.26 and 12.34 both become 123
    // tenths and clash, while 12.34 and 12.36 become 123 and 124 and are accepted.
    for (const ListedChapter& c : chapters)
        if (tenths(c.time) == tenths(added.time))
            throw OperationFailure(
                QStringLiteral("時刻 %1 には第%2章がもうあります。同じ時刻から2つの章は始められません。")
                    .arg(chapter_time_text(c.time))
                    .arg(c.number));
    std::vector<ListedChapter> result = chapters;
    // The binary search relies on the list being in time order and keeps it so. The number plays
    // no part in the place; one that does not suit its neighbours shows up as a doubt in the next
    // review.
    const auto place = std::upper_bound(result.begin(), result.end(), added.time,
                                        [](double time, const ListedChapter& c) { return time < c.time; });
    result.insert(place, added);
    return result;
}

std::vector<ListedChapter> with_chapter_removed(const std::vector<ListedChapter>& chapters, std::size_t index) {
    check_index(chapters, index);
    // The index is checked first, so an empty list has already failed and a size of one means the
    // chosen chapter is the last.
    if (chapters.size() == 1)
        throw OperationFailure(QStringLiteral("最後の1章は削除できません。章が1つもないと、ファイルを作れません。"));
    std::vector<ListedChapter> result = chapters;
    // The removed stretch falls to the chapter before it, whose length now runs to the next start.
    // Removing the first chapter leaves the time before the new first one outside every chapter.
    result.erase(result.begin() + static_cast<std::ptrdiff_t>(index));
    return result;
}

std::vector<ListedChapter> with_chapter_renumbered(const std::vector<ListedChapter>& chapters, std::size_t index,
                                                   ChapterNumber number) {
    check_index(chapters, index);
    // Zero is a valid number. Repeated or falling numbers are accepted too, because a reader may
    // really have said them; the review marks them instead.
    if (number < 0) throw OperationFailure(QStringLiteral("章番号は0以上の数にしてください。"));
    std::vector<ListedChapter> result = chapters;
    result[index].number = number;
    return result;
}

// Works in two parts: without a folder, a transcript and chapters there is nothing to review, so
// trouble there throws. Trouble with the recording is returned as text, so that the chapters can
// still be looked at.
ResultFolder read_result_folder(const QString& folder, const ChapterPattern& pattern, const QStringList& recordings,
                                bool combined) {
    ResultFolder result;
    result.output_dir = QFileInfo(folder).absoluteFilePath();
    const QString name = QDir::toNativeSeparators(result.output_dir);
    if (!QFileInfo(folder).isDir())
        throw OperationFailure(QStringLiteral("フォルダ「%1」が見つかりません。").arg(name));
    const QString transcript_path = QDir(result.output_dir).filePath(TRANSCRIPT_FILE_NAME);
    if (!QFileInfo::exists(transcript_path))
        throw OperationFailure(QStringLiteral("フォルダ「%1」には文字起こし(%2)がありません。"
                                              "読み上げモードで作った結果のフォルダを選んでください。")
                                   .arg(name, TRANSCRIPT_FILE_NAME));
    // Read before the chapters because both ways of getting them need it: the list is read against
    // its duration, and detection works on its contents.
    result.transcript = read_transcript(transcript_path);
    const QString list_path = QDir(result.output_dir).filePath(CHAPTER_LIST_FILE_NAME);
    result.chapters_from_list = QFileInfo::exists(list_path);
    result.chapters = result.chapters_from_list ? read_chapter_list(list_path, result.transcript.duration)
                                                : detected_chapters(result.transcript, pattern);

    const QDir dir(result.output_dir);
    result.has_cd_fill = QFileInfo(dir.filePath(CD_FILL_DIR_NAME)).isDir();
    result.has_daisy_book = QFileInfo(dir.filePath(DAISY_DIR_NAME)).isDir();
    result.has_cue_sheets = QFileInfo(dir.filePath(QStringLiteral("CD1.cue"))).isFile();
    result.combined = combined;
    if (!recordings.isEmpty()) {
        // Taken as the caller gives them, without the search or the length comparison; the loop at
        // the end still tests that each file exists.
        result.recordings = recordings;
    } else if (result.output_dir.endsWith(QStringLiteral("_連結"))) {
        // One folder name cannot lead back to several recordings, so no search is tried. Returning
        // here keeps the general "not found" text below from replacing this more exact reason.
        result.recording_problem = QStringLiteral(
            "このフォルダは、いくつかの録音を連結して作った結果です。作り直すには、元の録音を"
            "「ファイルを選ぶ」で同じ順に選び、「連結する」を入れて実行し、その後で章を確かめてください。");
        return result;
    } else {
        // The recording lies beside its output folder, named as the folder, and is as long as the
        // transcript (other files of that name, such as a saved transcript, are no recording of it).
        const QString own = QFileInfo(result.output_dir).canonicalFilePath();
        const QDir parent = QFileInfo(result.output_dir).dir();
        for (const QFileInfo& f : parent.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
            // Canonical paths make links and different spellings of one folder compare equal. A
            // file whose output folder does not exist yields an empty path, which cannot equal
            // `own`.
            if (QFileInfo(output_dir_for_video(f.absoluteFilePath())).canonicalFilePath() != own) continue;
            try {
                // Asked only of files whose name already matches, since the length has to be read
                // from the file itself. A neighbour such as a text file throws here and is passed
                // over.
                const double seconds = get_audio_duration(f.absoluteFilePath());
                if (std::abs(seconds - result.transcript.duration) <= TRANSCRIPT_TIME_TOLERANCE_SECONDS)
                    result.recordings << f.absoluteFilePath();
            } catch (const HakowakeError&) {
                // Not a recording that can be read: not this one.
            }
        }
        if (result.recordings.size() > 1) {
            QStringList names;
            for (const QString& r : result.recordings) names << QFileInfo(r).fileName();
            result.recording_problem =
                QStringLiteral("元の録音がどれか分かりません(%1)。1つだけを残してから開き直してください。")
                    .arg(names.join(QStringLiteral("、")));
            // Emptied so that the list does not offer candidates when no single one is settled;
            // the names are already in the message.
            result.recordings.clear();
            return result;
        }
    }
    if (result.recordings.isEmpty())
        result.recording_problem =
            QStringLiteral(
                "元の録音が見つかりません。作り直すには、録音「%1.…」を、フォルダ「%2」に置いてから"
                "開き直してください。")
                .arg(QFileInfo(result.output_dir).fileName(),
                     QDir::toNativeSeparators(QFileInfo(result.output_dir).absolutePath()));
    // Matters mostly for names given by the caller, which may have been moved since. The first
    // missing file is reported and `recordings` stays filled.
    for (const QString& r : result.recordings)
        if (!QFileInfo(r).isFile()) {
            result.recording_problem =
                QStringLiteral("元の録音「%1」が見つかりません。元の場所に戻してから開き直してください。")
                    .arg(QDir::toNativeSeparators(r));
            break;
        }
    return result;
}

}  // namespace hakowake
