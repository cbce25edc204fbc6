// The recognition stage's seam and its progress lines: the recogniser is a function (the real one by
// default, a fake in tests), and its progress becomes "音声を聞き取り中... 37%(残り目安 4分2秒)".
#pragma once

#include <QString>
#include <functional>
#include <variant>

#include "core/audio/finishing.h"
#include "core/cancel_event.h"
#include "core/chapters/transcript.h"
#include "core/platform/cpu_guard.h"
#include "core/recognition/transcribe.h"
#include "core/runs/run_context.h"

namespace hakowake {

// Recognises the 16 kHz mono WAV with the model size (empty: the installation's default).
using Recognizer =
    std::function<Transcript(const QString& wav_path, const QString& model_size, const TranscribeProgress& progress,
                             const CancelEvent* cancel_event, const ReportCallback& report,
                             const std::variant<bool, platform::SpeedQuery>& prioritize_speed)>;

// The real recogniser, with the marker options of the run (template, recovery on or off).
Recognizer default_recognizer(const TranscribeOptions& options = {});

// "音声を聞き取り中... {pct}%(残り目安 {remaining})" as progress steps carrying the percentage: at
// most one per percentage point, never the same percentage twice in a row. The speed is measured
// from the first step on (loading the model does not count), and the estimate is given only once
// it rests on enough work: kEstimateAfterSeconds of it and kEstimateAfterShare of the recording.
class RecognitionProgress {
public:
    static constexpr double kEstimateAfterSeconds = 10.0;
    static constexpr double kEstimateAfterShare = 0.02;

    RecognitionProgress(ProgressCallback progress, MonotonicClock clock);
    void operator()(double processed_seconds, double total_seconds);

private:
    ProgressCallback progress_;
    MonotonicClock clock_;
    double first_time_ = 0;
    double first_fraction_ = -1;  // below 0 until the first step
    int last_percent_ = -1;
};

}  // namespace hakowake
