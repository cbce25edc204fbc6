#include "core/chapters/marker_recovery_stage.h"

namespace hakowake {

RecoveryReport recover_chapter_markers(Transcript& transcript, const ChapterTemplate& chapter_template,
                                       const MarkerScorer& score, const HearAgain& hear_again) {
    // Verification comes before the segments with doubtful markers are heard again: a similar word
    // heard as a marker costs a short scoring there, not a second recognition of its whole segment.
    const MarkerRecoveryStats retimed = retime_split_markers(transcript, chapter_template);
    const MarkerRecoveryStats checked = verify_markers(transcript, chapter_template, score);
    const QStringList heard_again = hear_again ? hear_again(transcript, chapter_template.pattern) : QStringList();
    const MarkerRecoveryStats recovered = recover_markers(transcript, chapter_template, score);
    RecoveryReport report;
    report.markers_verified = checked.markers_verified;
    report.markers_corrected = checked.markers_corrected;
    report.openings_glanced = recovered.openings_glanced;
    report.openings_scored = recovered.openings_scored;
    report.markers_recovered = recovered.markers_recovered;
    report.trace = heard_again + retimed.trace + checked.trace + recovered.trace;
    return report;
}

}  // namespace hakowake
