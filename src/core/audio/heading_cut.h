// Where a chapter begins in the sound: the recogniser's start of a heading's first word lies a few
// tens of milliseconds off (often late), so a cut there opens the chapter in the middle of its first
// sound and leaves a fragment of it at the end of the chapter before. The cut goes into the pause
// before the heading instead, found in the loudness of the recognition recording.
#pragma once

#include <QString>
#include <vector>

#include "core/chapters/chapter_detect.h"

namespace hakowake {

// The loudness frames the decision works on.
constexpr double HEADING_FRAME_SECONDS = 0.01;
// How far before and after the recogniser's time the pause and the heading's first sound are sought.
constexpr double HEADING_SEARCH_BEFORE_SECONDS = 1.5;
constexpr double HEADING_SEARCH_AFTER_SECONDS = 0.4;

// The cut for a heading the recogniser placed at `marker_time`. `levels_db` holds the loudness (dBFS)
// of consecutive frames of HEADING_FRAME_SECONDS from `window_start`. The heading's first sound is
// the start of the sound at `marker_time` (or the first sound after it, when that time lies in a
// pause); the cut lies in the pause before it, at most a quarter of a second before that sound and
// never after it. Without a clear pause there, `marker_time` itself.
double cut_before_heading(const std::vector<double>& levels_db, double window_start, double marker_time);

// Moves every boundary between chapters (not the first chapter's start) into the pause before its
// heading, reading the 16-bit mono recognition WAV around it. The ranges stay contiguous and in order.
void place_cuts_before_headings(std::vector<ChapterSegment>& segments, const QString& whisper_wav);

}  // namespace hakowake
