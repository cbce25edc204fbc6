// The two reading-mode runs: one recording by itself, and several recordings joined in list order.
// Both prepare the full-quality and the 16 kHz recordings and hand over to the chapter pipeline.
#pragma once

#include <QString>
#include <QStringList>

#include "core/runs/reading_options.h"
#include "core/runs/run_context.h"

namespace hakowake {

ProcessResult process_video(const QString& video_path, const ReadingOptions& options = {},
                            const RunContext& context = {});
ProcessResult process_videos_combined(const QStringList& video_paths, const ReadingOptions& options = {},
                                      const RunContext& context = {});

namespace detail {

// The saved transcript the options name, read before anything is created (nothing when none).
std::optional<Transcript> load_saved_transcript(const ReadingOptions& options);

}  // namespace detail

}  // namespace hakowake
