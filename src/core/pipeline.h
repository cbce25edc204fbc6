// The run frame, output-folder naming, the music run and the gap-filling layout; the recording runs
// and the chapter pipeline are in core/runs/.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/cancel_event.h"
#include "core/cd_pack.h"
#include "core/chapter_detect.h"
#include "core/finishing.h"
#include "core/previous_output.h"

namespace hakowake {

// ---- Run frame ------------------------------------------------------------------------------

// Progress reports prefixed with the elapsed time, the cancellation check between stages, and
// the temporary folder that lives exactly as long as the run's work.
class RunFrame {
public:
    RunFrame(ReportCallback progress_callback, const CancelEvent* cancel_event);
    void report(const QString& message) const;
    void check_cancelled() const;
    const CancelEvent* cancel_event() const { return cancel_event_; }

private:
    ReportCallback callback_;
    const CancelEvent* cancel_event_;
    std::chrono::steady_clock::time_point started_;
};

// A folder "{prefix}" + 8 random characters of [a-z0-9_] in `root` (empty: the system temporary
// directory), removed with all its contents when the object goes out of scope.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const QString& prefix, const QString& root = {});
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const QString& path() const { return path_; }
    QString file_path(const QString& name) const;

private:
    QString path_;
};

constexpr const char* READING_TEMP_PREFIX = "tsuzuri_";
constexpr const char* MUSIC_TEMP_PREFIX = "tsuzuri_music_";

// ---- Output folders -------------------------------------------------------------------------

QString output_dir_for_video(const QString& video);
QString output_dir_for_combined(const QStringList& videos);
QString output_dir_for_music(const QStringList& files);
std::vector<OutputTarget> output_targets(const QStringList& file_paths, bool music_mode, bool combine);

// ---- Music run ------------------------------------------------------------------------------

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

MusicProcessResult process_music_files(const QStringList& file_paths, bool reorder = false,
                                       const ReportCallback& progress_callback = {},
                                       const CancelEvent* cancel_event = nullptr,
                                       double limit_seconds = CD_LIMIT_SECONDS);

// ---- Gap-filling layout (pipeline_fill.cpp) ---------------------------------------------------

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
