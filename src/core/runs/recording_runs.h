// The two reading-mode runs: one recording by itself, and several recordings joined in list order.
// Both prepare the full-quality and the 16 kHz recordings and hand over to the chapter pipeline.
#pragma once

#include <QString>
#include <QStringList>

#include "core/runs/reading_options.h"
#include "core/runs/run_context.h"

namespace hakowake {

// "video" stands for any recording, audio or video: process_video makes chapters and CD folders of
// one recording, process_videos_combined of several joined in list order.
ProcessResult process_video(const QString& video_path, const ReadingOptions& options = {},
                            const RunContext& context = {});
ProcessResult process_videos_combined(const QStringList& video_paths, const ReadingOptions& options = {},
                                      const RunContext& context = {});

// Why a reading run of `files` (joined into one when `joined`) cannot start with `options`, or
// nothing: a template that is no usable pattern, a model size that cannot serve, a saved transcript
// whose length is not the recordings'. Asked before earlier results are touched, so that a refused
// run leaves them where they are.
std::optional<QString> reading_settings_refusal(const QStringList& files, bool joined, const ReadingOptions& options,
                                                const CancelEvent* cancel_event = nullptr);

// The saved transcript the options name, read before anything is created (nothing when none).
// A front end reads it before it clears an earlier result, which may hold the file.
std::optional<Transcript> load_saved_transcript(const ReadingOptions& options);

}  // namespace hakowake
