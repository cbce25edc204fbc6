/*
 * Binds transcription options into a callable recogniser, and turns the recogniser's position in
 * the recording into status steps with a percentage and a time estimate.
 */
#include "core/runs/recognition.h"

#include <algorithm>
#include <cmath>

#include "core/cd_pack.h"
#include "core/errors.h"
#include "core/recognition/transcribe.h"

namespace hakowake {

Recognizer default_recognizer(const TranscribeOptions& options) {
    // The options are captured by copy, so the returned function stays usable after the caller's
    // object is gone.
    return [options](const QString& wav_path, const QString& model_size, const TranscribeProgress& progress,
                     const CancelEvent* cancel_event, const ReportCallback& report,
                     const std::variant<bool, platform::SpeedQuery>& prioritize_speed) {
        return transcribe(wav_path, model_size.isEmpty() ? default_model_size() : model_size, progress, cancel_event,
                          report, prioritize_speed, options);
    };
}

RecognitionProgress::RecognitionProgress(ProgressCallback progress, MonotonicClock clock)
    : progress_(std::move(progress)), clock_(clock ? std::move(clock) : MonotonicClock(steady_clock_seconds)) {}

void RecognitionProgress::operator()(double processed_seconds, double total_seconds) {
    if (total_seconds <= 0) return;
    const double fraction = std::clamp(processed_seconds / total_seconds, 0.0, 1.0);
    const double now = clock_();
    // Set before the duplicate check, so the first call with a positive total fixes where
    // measuring starts, even when nobody listens.
    if (first_fraction_ < 0) {
        first_fraction_ = fraction;
        first_time_ = now;
    }
    const int percent = static_cast<int>(std::floor(fraction * 100.0));
    if (percent == last_percent_) return;
    last_percent_ = percent;
    if (!progress_) return;
    // If the first step was at 10% and 60 seconds later 40% is reached, the measured share is 0.3
    // and the rest takes 0.6 * 60 / 0.3 = 120 seconds.
    const double measured_seconds = now - first_time_;
    const double measured_share = fraction - first_fraction_;
    QString text = QStringLiteral("音声を聞き取り中... %1%").arg(percent);
    if (measured_seconds >= kEstimateAfterSeconds && measured_share >= kEstimateAfterShare) {
        const double remaining = (1.0 - fraction) * measured_seconds / measured_share;
        text += QStringLiteral("(残り目安 %1)").arg(format_duration(remaining));
    }
    progress_({text, percent});
}

}  // namespace hakowake
