#include "core/runs/recognition.h"

#include <algorithm>
#include <cmath>

#include "core/cd_pack.h"
#include "core/errors.h"
#include "core/transcribe.h"

namespace hakowake {

Recognizer default_recognizer(const TranscribeOptions& options) {
    return [options](const QString& wav_path, const QString& model_size, const TranscribeProgress& progress,
                     const CancelEvent* cancel_event, const ReportCallback& report,
                     const std::variant<bool, platform::SpeedQuery>& prioritize_speed) {
        return transcribe(wav_path, model_size.isEmpty() ? default_model_size() : model_size, progress, cancel_event,
                          report, prioritize_speed, options);
    };
}

RecognitionProgress::RecognitionProgress(ReportCallback report, MonotonicClock clock)
    : report_(std::move(report)),
      clock_(clock ? std::move(clock) : MonotonicClock(steady_clock_seconds)),
      started_(clock_()) {}

void RecognitionProgress::operator()(double processed_seconds, double total_seconds) {
    if (total_seconds <= 0) return;
    const double fraction = std::min(processed_seconds / total_seconds, 1.0);
    const int percent = static_cast<int>(std::floor(fraction * 100.0));
    if (percent == last_percent_) return;
    last_percent_ = percent;
    if (!report_) return;
    if (processed_seconds > 0) {
        const double elapsed = clock_() - started_;
        const double remaining = std::max(0.0, elapsed / fraction - elapsed);
        report_(QStringLiteral("音声を聞き取り中... %1%(残り目安 %2)").arg(percent).arg(format_duration(remaining)));
    } else {
        report_(QStringLiteral("音声を聞き取り中... %1%").arg(percent));
    }
}

}  // namespace hakowake
