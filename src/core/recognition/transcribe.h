// Speech recognition of the 16 kHz recording: the recogniser loaded once per process and model size
// (fetched into the model cache the first time), run inside the considerate-CPU guard, segment by
// segment with progress and cancellation.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/cancel_event.h"
#include "core/chapters/chapter_detect.h"
#include "core/chapters/marker_recovery_stage.h"
#include "core/chapters/transcript.h"
#include "core/platform/cpu_guard.h"

namespace hakowake::asr {
class WhisperModel;
}

namespace hakowake {

// (end of the segment just recognised, duration of the whole audio), both in seconds.
using TranscribeProgress = std::function<void(double processed_seconds, double total_seconds)>;

struct TranscribeOptions {
    QString initial_prompt;  // text handed to the decoder as if it came before the audio
    // The run's chapter template. Unless marker_recovery is off, the recogniser is primed with it
    // (marker_prompt, when no initial_prompt is given) and the transcript goes through marker
    // recovery (recover_chapter_markers). None: none of these.
    std::optional<ChapterTemplate> chapter_template;
    bool marker_recovery = true;
    // When given, receives what recovery did and the seconds it took.
    RecoveryReport* recovery_report = nullptr;
};

// The installation's model size (the build setting HAKOWAKE_WHISPER_MODEL; "small" unless changed).
QString default_model_size();

// Shown before the first fetch of a model.
QString first_download_notice();
// The failure of that fetch (a machine without network sees this).
QString model_download_failed_message();

// Recognises `wav_path` (16 kHz mono 16-bit PCM) as Japanese with the voice filter, batched greedy
// decoding and word times. The model is loaded (and fetched, reporting
// first_download_notice()) before anything else; then the samples are read; only the recognition
// runs inside platform::ConsiderateCpuUse with `prioritize_speed`, which is left on every path.
// After every segment `progress_callback` gets (segment end, total duration) and the cancel event
// is tested (ProcessCancelled). An empty or silent recording gives an empty transcript.
Transcript transcribe(const QString& wav_path, const QString& model_size,
                      const TranscribeProgress& progress_callback = {}, const CancelEvent* cancel_event = nullptr,
                      const std::function<void(const QString&)>& report = {},
                      std::variant<bool, platform::SpeedQuery> prioritize_speed = false,
                      const TranscribeOptions& options = {});

// Loads the recogniser for `model_size` ahead of recognition (fetching it first when the cache has
// none), as get_pipeline below does, so that a front end can tell loading from recognising.
void load_recogniser(const QString& model_size, const std::function<void(const QString&)>& report = {},
                     const CancelEvent* cancel_event = nullptr);

namespace detail {

// "Pipeline" here is the batched recogniser of one model size, nothing of the chapter stages.
// The process-wide recogniser for `model_size`, loaded on first use and replaced when another size
// is asked for; nothing is kept when loading fails. A model missing from the cache is announced with
// first_download_notice() and fetched; a failed fetch raises model_download_failed_message() with
// the reason nested (error_detail). A cached model that cannot be loaded raises OperationFailure
// naming its folder. A set cancel event stops a fetch (ProcessCancelled).
std::shared_ptr<const asr::WhisperModel> get_pipeline(const QString& model_size,
                                                      const std::function<void(const QString&)>& report = {},
                                                      const CancelEvent* cancel_event = nullptr);

}  // namespace detail

}  // namespace hakowake
