// The stages both reading runs end in, once the audio is extracted (and joined): recognise the
// speech, find the chapters, cut one file per chapter, lay them onto CDs (the standard edition) with
// the spoken next-CD pointers, and on request write the gap-filling edition; plus the transcript and
// the table of contents at the top of the output folder.
#pragma once

#include <QString>
#include <vector>

#include "core/chapters/chapter_detect.h"
#include "core/runs/reading_options.h"
#include "core/runs/run_context.h"

namespace hakowake {

// The two recordings and the two folders a pipeline run works with.
struct PipelineInputs {
    QString full_wav;     // full quality: the extracted WAV, or the input (joined) itself with skip_reencode
    QString whisper_wav;  // 16 kHz mono 16-bit PCM WAV of the same audio
    QString output_dir;   // already created and marked
    QString tmp;          // the run's temporary folder
    QString title;        // the recording's name (the first one's when joined); empty: the folder's
};

namespace detail {

// Decimal digits of the largest chapter number; 1 for an empty list.
int zero_pad_width(const std::vector<ChapterNumber>& chapter_numbers);

// Raises OperationFailure when a saved transcript's length differs from the recording's by more
// than a second (the transcript of another recording).
void check_transcript_duration(const Transcript& transcript, double recording_seconds, const QString& source_name);

// The stages in order, inside the caller's run frame; `chapter_template` is options.chapter_template
// as the run read it. Raises ProcessCancelled or the stages' errors; what was written before stays.
ProcessResult run_core_pipeline(const PipelineInputs& inputs, const RunFrame& frame, const ReadingOptions& options,
                                const ChapterTemplate& chapter_template);

}  // namespace detail

}  // namespace hakowake
