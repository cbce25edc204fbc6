// The choices of a reading run (one recording or several joined), and its result.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

#include "core/cd_pack.h"
#include "core/chapters/chapter_detect.h"
#include "core/chapters/chapter_list.h"
#include "core/chapters/transcript.h"
#include "core/platform/cpu_guard.h"
#include "core/runs/cd_fill.h"
#include "core/runs/recognition.h"

namespace hakowake {

struct ReadingOptions {
    bool cd_fill_mode = false;                            // also write the gap-filling edition
    QString chapter_template = DEFAULT_CHAPTER_TEMPLATE;  // empty at the run control: the default
    bool skip_reencode = false;                           // use audio inputs directly, keeping their format
    bool announce_chapters = false;                       // speak the chapter number at the start of every file
    QString model_size;                                   // empty: the installation's default
    QString transcript_path;                              // non-empty: reuse this saved transcript, skip recognition
    // Priming the recogniser with the template, recovering missed markers, and the warning on markers
    // out of order; off: markers only where the recogniser spelled them.
    bool marker_recovery = true;
    bool daisy_book = false;  // also write the DAISY 2.02 talking book (DAISY版)
    bool cue_sheets = false;  // a CUE sheet beside each CD folder of each edition

    // A saved transcript already read (before earlier results were cleared, which may move the file
    // away); used instead of transcript_path.
    std::optional<Transcript> transcript;
    // The chapters a person corrected, read from a chapter list (needs the saved transcript whose
    // times it names): used instead of the detection, and saved beside the transcript.
    std::optional<std::vector<ListedChapter>> chapter_list;
    // A yes/no value or a query asked again and again while recognition runs.
    std::variant<bool, platform::SpeedQuery> prioritize_speed = false;
    // Empty: the real recogniser. Tests hand in a fake.
    Recognizer recognizer;
    // The product leaves both at their defaults; tests shrink a CD to keep recordings short.
    double cd_limit_seconds = CD_LIMIT_SECONDS;
    double fill_waste_threshold = CD_FILL_WASTE_THRESHOLD_SECONDS;
};

struct ProcessResult {
    QString output_dir;
    QStringList chapter_files;   // at the top of the output folder, in chapter order
    QStringList warnings;        // in the order they arose
    bool needs_review = false;   // no chapter marker: the whole recording became one chapter
    bool no_speech = false;      // nothing at all was heard (needs_review is set too)
    QString cd_fill_output_dir;  // the gap-filling edition's folder; empty when none was written
    QString daisy_output_dir;    // the talking book's folder; empty when none was written
    qint64 daisy_bytes = 0;      // the talking book's size
};

// Names of the two documents at the top of every reading run's output folder.
extern const QString TRANSCRIPT_FILE_NAME;         // "文字起こし.json"
extern const QString TABLE_OF_CONTENTS_FILE_NAME;  // "目次.txt"
// Stands in the output folder while its CD folders are written; gone once the run is complete.
extern const QString UNFINISHED_FILE_NAME;  // "未完成.txt"

}  // namespace hakowake
