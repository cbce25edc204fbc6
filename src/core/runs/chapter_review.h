// The review of a reading run's chapters: a result folder read back (its saved transcript, the
// chapters it used and the recording it was made from), each chapter with what makes it doubtful,
// and the edits a person makes to the list before the files are made again from it.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "core/chapters/chapter_detect.h"
#include "core/chapters/chapter_list.h"
#include "core/chapters/transcript.h"

namespace hakowake {

// One chapter as the review shows it.
struct ReviewedChapter {
    ListedChapter chapter;
    double length = 0.0;  // up to the next chapter or the end of the recording
    QStringList doubts;   // why the run may be wrong here, one short text each; empty when none
};

// The chapters with their lengths and doubts: a gap in the numbering before a chapter, a number
// said again, a number lower than the one before, a chapter named in passing in mid-sentence
// (out_of_order_markers), and a marker that the recovery put in rather than the recogniser.
std::vector<ReviewedChapter> reviewed_chapters(const std::vector<ListedChapter>& chapters, const Transcript& transcript,
                                               const ChapterPattern& pattern);

// The edits. Each returns the new list in time order or raises OperationFailure with the reason,
// leaving `chapters` as they were: a time outside the recording or one that the list (which keeps
// tenths of a second) would not tell from a chapter's time, a number that is none, an index that
// names no chapter, or removing the last chapter.
std::vector<ListedChapter> with_chapter_added(const std::vector<ListedChapter>& chapters, const ListedChapter& added,
                                              double duration);
std::vector<ListedChapter> with_chapter_removed(const std::vector<ListedChapter>& chapters, std::size_t index);
std::vector<ListedChapter> with_chapter_renumbered(const std::vector<ListedChapter>& chapters, std::size_t index,
                                                   ChapterNumber number);

// A reading run's result folder, read for a review.
struct ResultFolder {
    QString output_dir;  // absolute
    Transcript transcript;
    std::vector<ListedChapter> chapters;
    bool chapters_from_list = false;  // read from the folder's 章の一覧.txt rather than detected
    QStringList recordings;           // the recording(s) the folder was made from; empty when not found
    bool combined = false;            // the recordings were joined into one
    QString recording_problem;        // why the files cannot be made again; empty when they can
    // The editions the folder holds beyond the standard one, to be made again with it.
    bool has_cd_fill = false;     // すきま埋め版
    bool has_daisy_book = false;  // DAISY版
    bool has_cue_sheets = false;  // CD1.cue
};

// Reads the folder's saved transcript and its chapters: those of its 章の一覧.txt when it has one,
// else those that `pattern` finds. `recordings` names the recording(s) when the caller knows them
// (the run that has just made the folder); otherwise the recording is the file beside the folder
// whose output folder it is and whose length is the transcript's. Raises OperationFailure (or OsError) when the folder
// holds no readable transcript; a missing recording only fills `recording_problem`.
ResultFolder read_result_folder(const QString& folder, const ChapterPattern& pattern,
                                const QStringList& recordings = {}, bool combined = false);

}  // namespace hakowake
