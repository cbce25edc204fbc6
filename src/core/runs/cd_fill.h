// The gap-filling edition's layout: chapter ranges onto CDs, a chapter split at a silence where
// moving it whole would leave too much of a CD empty.
#pragma once

#include <QString>
#include <vector>

#include "core/cancel_event.h"
#include "core/cd_pack.h"
#include "core/chapters/chapter_detect.h"

namespace hakowake {

// Largest empty time left on a CD rather than splitting the next chapter across two CDs.
constexpr double CD_FILL_WASTE_THRESHOLD_SECONDS = 900.0;
// The gap-filling edition's folder inside the output folder.
inline const QString CD_FILL_DIR_NAME = QStringLiteral("すきま埋め版");

// One range of a chapter that becomes one file of the gap-filling edition.
struct CdPiece {
    ChapterNumber chapter_number = 0;
    double start = 0.0;  // range [start, end) of the full-quality recording, seconds
    double end = 0.0;
    int continuation_index = 0;  // 0 for the chapter's first part (or the whole chapter); 1, 2, ... after it

    double duration() const { return end - start; }
    bool operator==(const CdPiece&) const = default;
};

// Lays the chapter ranges onto CDs in order, splitting a chapter at a silence whenever moving it
// whole would leave more than `waste_threshold` of the CD empty; a CD is also closed at
// CD_MAX_TRACKS pieces. Each piece takes `piece_overhead` seconds more than its range (what its
// finished file adds before it). Without `find_cut`, silences are sought in `full_wav_path` with
// `detail::find_silence_cut` and the cancel event; its errors (cancellation included) pass through.
Packing<CdPiece> pack_chapters_for_cd(const std::vector<ChapterSegment>& chapter_segments, const QString& full_wav_path,
                                      double limit_seconds = CD_LIMIT_SECONDS,
                                      double waste_threshold = CD_FILL_WASTE_THRESHOLD_SECONDS,
                                      const CancelEvent* cancel_event = nullptr, const FindCut& find_cut = {},
                                      double piece_overhead = 0.0);

namespace detail {
// find_silence_cut on the recording, with the cancel event.
CutResult find_silence_cut(const QString& full_wav_path, double target, double lower_bound, double upper_bound,
                           const CancelEvent* cancel_event);

// The chapter number zero-padded to `width` digits, then the continuation ending ("_続き", "_続き2", ...).
QString cd_piece_base_name(const CdPiece& piece, int width);

// Text of the warning for a chapter cut where no silence was found.
QString fill_mechanical_cut_warning(ChapterNumber chapter_number, double cut, double start);
}  // namespace detail

}  // namespace hakowake
