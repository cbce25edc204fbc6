// Marker recovery as a stage of its own, after recognition: the recognised markers retimed where a
// pause split them, the doubtful ones verified, the segments with markers in mid-sentence heard
// again, and the markers missed after pauses recovered. The model comes in only as a scorer and a
// second listener.
#pragma once

#include <QStringList>
#include <functional>

#include "core/chapters/chapter_detect.h"
#include "core/chapters/marker_recovery.h"
#include "core/chapters/transcript.h"

namespace hakowake {

// What marker verification and recovery did in one recognition.
struct RecoveryReport {
    int markers_verified = 0;
    int markers_corrected = 0;
    int openings_glanced = 0;
    int openings_scored = 0;
    int markers_recovered = 0;
    double seconds = 0;  // after the primed recognition: hearing again, verification and recovery
    QStringList trace;   // one line per decision
};

// Recognises the segments of `transcript` whose markers all stand in mid-sentence again without the
// prompt and keeps what it heard where that holds fewer markers of `pattern`; one line per segment.
using HearAgain = std::function<QStringList(Transcript& transcript, const ChapterPattern& pattern)>;

// The steps in order on `transcript`. Without `hear_again` (a recogniser that was not primed) the
// segments are not heard again. The report's seconds are left to the caller, who knows where the
// recognition ended.
RecoveryReport recover_chapter_markers(Transcript& transcript, const ChapterTemplate& chapter_template,
                                       const MarkerScorer& score, const HearAgain& hear_again);

}  // namespace hakowake
