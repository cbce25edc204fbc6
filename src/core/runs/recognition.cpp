#include "core/runs/recognition.h"

#include <algorithm>
#include <cmath>

#include "core/cd_pack.h"
#include "core/errors.h"

namespace hakowake {

Recognizer default_recognizer() {
    // TODO(asrcore): hand over to transcribe() of core/transcribe.h once it is on main; until then a
    // reading run without a saved transcript stops here with a message instead of guessing.
    return [](const QString&, const QString&, const TranscribeProgress&, const CancelEvent*, const ReportCallback&,
              const std::variant<bool, platform::SpeedQuery>&) -> Transcript {
        throw OperationFailure(
            QStringLiteral("この版には音声認識がまだ組み込まれていません。--transcript で文字起こしファイルを指定してください。"));
    };
}

RecognitionProgress::RecognitionProgress(ReportCallback report, MonotonicClock clock)
    : report_(std::move(report)), clock_(clock ? std::move(clock) : MonotonicClock(steady_clock_seconds)),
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
