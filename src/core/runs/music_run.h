// The music run: whole tracks packed onto CD folders, in the given order or first-fit decreasing,
// without silences or announcements; a track longer than a CD is split at a silence.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

#include "core/cd_pack.h"
#include "core/runs/run_context.h"

namespace hakowake {

struct MusicOptions {
    bool reorder = false;                     // first-fit decreasing instead of the given order
    double limit_seconds = CD_LIMIT_SECONDS;  // the product leaves it; tests shrink a CD
};

struct MusicProcessResult {
    QString output_dir;
    QStringList track_files;  // files written into the CD folders, in the order written
    QStringList warnings;
};

// First-fit decreasing over (name, duration) items; each group lists names in placement order.
// A group also stops taking items at CD_MAX_TRACKS; `warnings` (optional) receives a note for each
// group that turned an item away for that reason.
std::vector<QStringList> pack_tracks_reordered(const std::vector<std::pair<QString, double>>& items,
                                               double limit_seconds = CD_LIMIT_SECONDS,
                                               QStringList* warnings = nullptr);

MusicProcessResult process_music_files(const QStringList& file_paths, const MusicOptions& options = {},
                                       const RunContext& context = {});

}  // namespace hakowake
