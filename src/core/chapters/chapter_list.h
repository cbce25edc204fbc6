// The chapter list: the chapters of a transcript as plain lines a person can read and correct
// ("0:12:34.5 3 第3章"), with the places where a chapter could start as comment lines, and the
// reading of an edited list back into chapter markers for a run that skips the detection.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/chapters/chapter_detect.h"
#include "core/chapters/transcript.h"

namespace hakowake {

// The name of the list a run made from a list saves beside its transcript.
extern const QString CHAPTER_LIST_FILE_NAME;  // "章の一覧.txt"

// One line of the list: where the chapter starts, its number and what was heard there.
struct ListedChapter {
    double time = 0.0;
    ChapterNumber number = 0;
    QString heard;  // free text; may be empty
    bool operator==(const ListedChapter&) const = default;
};

// "H:MM:SS.s", rounded to a tenth of a second.
QString chapter_time_text(double seconds);

// Reads a time as the list writes it ("0:12:34.5", "12:34" or "1:02:03"; full-width digits and colon
// count as plain ones); no value for anything else.
std::optional<double> parse_chapter_time(const QString& text);

// The chapters that the detection finds in `transcript`, with the words heard at each marker.
std::vector<ListedChapter> detected_chapters(const Transcript& transcript, const ChapterPattern& pattern);

// A place after a pause of the recording where a chapter could start.
struct ChapterOpening {
    double time = 0.0;   // the first word after the pause
    double pause = 0.0;  // seconds of nothing heard before it
    QString heard;       // the words heard from there to the end of their segment, shortened
};

// Every opening after a pause, in time order. Pauses are read from the word times (the segment's
// times where a segment has no words); the start of the recording is no opening.
std::vector<ChapterOpening> chapter_openings(const Transcript& transcript);

// An opening the list offers: one after the longest pauses that no chapter uses, or one inside a
// gap in the numbering, with the number missing there.
struct OfferedOpening {
    ChapterOpening opening;
    ChapterNumber missing_number = 0;  // inside a gap: the first number missing there; else 0
    std::size_t after_chapter = 0;     // inside a gap: the index of the chapter before it
    bool in_gap() const { return missing_number > 0; }
};

// The openings the list offers, in time order: those after the longest pauses that no chapter uses
// and, within each gap in the numbering, the longest pauses of the gap itself.
std::vector<OfferedOpening> offered_openings(const std::vector<ListedChapter>& chapters, const Transcript& transcript);

// For each gap in the numbering of `chapters`, one warning naming where the missing headings most
// likely start: as many of the gap's openings as numbers are missing (three at most), those after
// the longest pauses, in time order with the numbers they would carry, each with its time, its pause
// and the words heard there. A gap without openings is named as such.
struct MissingHeadingHint {
    ChapterNumber before = 0;  // the numbers around the gap
    ChapterNumber after = 0;
    QString text;
};
std::vector<MissingHeadingHint> missing_heading_hints(const std::vector<ListedChapter>& chapters,
                                                      const Transcript& transcript);

// The whole list as the text a person edits: an explaining header of "#" lines, one line per
// chapter, then as "#" lines the openings after the longest pauses that no chapter uses and, for
// each gap in the numbering, the openings inside it with the missing number filled in.
QString chapter_list_text(const std::vector<ListedChapter>& chapters, const Transcript& transcript);

// Reads an edited list. Blank lines and lines starting with "#" are skipped. Raises
// OperationFailure, naming `source_name` and the line, for a line that cannot be read, a time at
// or past `duration`, a time before or equal to the line before it, and a list without chapters.
std::vector<ListedChapter> parse_chapter_list(const QString& text, double duration, const QString& source_name);

// Reads the file (UTF-8; a byte-order mark is allowed) and parses it as above. Raises OsError when
// it cannot be read, OperationFailure when it is no list.
std::vector<ListedChapter> read_chapter_list(const QString& path, double duration);

// The markers of a run made from the list.
std::vector<ChapterMarker> markers_of(const std::vector<ListedChapter>& chapters);

}  // namespace hakowake
