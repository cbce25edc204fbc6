// Care of the user's disk around the runs: the free-space estimate asked before a run, and the
// start-up sweep that removes this program's stale temporary folders.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include "core/cancel_event.h"

namespace hakowake {

// ---- Free-space estimate --------------------------------------------------------------------

constexpr qint64 PCM16_BYTES_PER_SAMPLE = 2;
constexpr int WHISPER_SAMPLE_RATE = 16000;
constexpr qint64 WHISPER_BYTES_PER_SECOND = 32000;
// The talking book's MP3s: 64 kb/s.
constexpr qint64 DAISY_BYTES_PER_SECOND = 8000;
constexpr double SAFETY_FACTOR = 1.1;
extern const QString ROLE_TEMP;    // the drive of the temporary folder
extern const QString ROLE_OUTPUT;  // a drive that holds an output folder

qint64 pcm16_bytes(double duration, int sample_rate, int channels);
qint64 whisper_bytes(double duration);
qint64 daisy_book_bytes(double duration);

// One input as the estimate sees it.
struct SourceInfo {
    QString path;
    double duration = 0.0;  // seconds
    int sample_rate = 0;    // Hz
    int channels = 0;
    qint64 file_size = 0;  // bytes on disk
    bool skip = false;     // the run cuts the input itself, not a WAV extracted from it
    bool is_pcm_wav = false;

    qint64 pcm16() const;           // the input as 16-bit PCM
    qint64 extract_bytes() const;   // the full-quality WAV in the temporary folder
    qint64 cut_bytes() const;       // one full set of chapter cuts
    qint64 reencode_bytes() const;  // the WAV a skipped OGG or FLAC input is turned back into
};

struct DriveNeed {
    QString drive;
    QString probe_path;  // the first folder recorded for the drive; its free space stands for it
    qint64 raw_bytes = 0;
    QSet<QString> roles;
    qint64 need_bytes() const;  // raw_bytes with the safety margin, fraction dropped
};

// Keyed by drive key, visited in ascending key order.
using DriveNeeds = std::map<QString, DriveNeed>;
using DriveKeyFunction = std::function<QString(const QString& path)>;

// The drive of a path made absolute: on Windows its drive part in upper case ("C:",
// "\\SERVER\SHARE"), on Linux its mount point.
QString drive_key(const QString& path);

// What a run writes, per drive: `temp_dir` is the folder under which the runs make their
// temporary folders. `key` is replaceable so that drives can be named in tests.
DriveNeeds estimate_main_needs(const std::vector<SourceInfo>& sources, bool music_mode, bool combine, bool cd_fill,
                               bool daisy_book, const QString& temp_dir, const DriveKeyFunction& key = drive_key);

// Free bytes of the volume that holds the path (those available to this user), or nothing.
std::optional<qint64> free_bytes_of(const QString& path);
using FreeBytesFunction = std::function<std::optional<qint64>(const QString& path)>;

struct Shortfall {
    QString drive;
    qint64 need_bytes = 0;
    qint64 free_bytes = 0;
    QSet<QString> roles;
};

// Drives whose free space is below their need; a drive whose free space cannot be read is left out.
std::vector<Shortfall> find_shortfalls(const DriveNeeds& needs, const FreeBytesFunction& free_bytes = free_bytes_of);

QString format_shortfalls(const std::vector<Shortfall>& shortfalls);
QString shortfall_question(const std::vector<Shortfall>& shortfalls);
extern const QString SHORTFALL_TITLE;  // "空き容量が足りないおそれがあります"

// The facts of the selected files for a run of the given kind: probed with ffmpeg, in list order.
// `combine` and `skip_requested` are the decided ones (a joined run, skipping asked and not music).
// Nothing when a duration or format cannot be read. Raises OsError for a size that cannot be read.
// A set cancel event ends the probing (ProcessCancelled).
std::optional<std::vector<SourceInfo>> gather_sources(const QStringList& files, bool combine, bool skip_requested,
                                                      const CancelEvent* cancel_event = nullptr);

// The whole check before a run, from the window's choices: the mode, the joining option, the option
// to skip re-encoding, the gap-filling option and the talking book. Returns the shortfalls; whenever the estimate
// cannot be made, or anything fails while making or comparing it, there are none. Never raises.
std::vector<Shortfall> check_free_space(const QStringList& files, bool music_mode, bool combine_option,
                                        bool skip_reencode_option, bool cd_fill_option, bool daisy_option,
                                        const FreeBytesFunction& free_bytes = free_bytes_of,
                                        const CancelEvent* cancel_event = nullptr);

// ---- Stale temporary folders ----------------------------------------------------------------

// The prefixes of temporary folders swept: music runs, recording runs, and a companion tool that
// names its folders the same way.
extern const QStringList TEMP_DIR_PREFIXES;
constexpr double STALE_TEMP_SECONDS = 172800;  // 48 hours

// One of the prefixes followed by exactly 8 characters of [a-z0-9_], the whole name.
bool is_app_temp_dir_name(const QString& name);

struct TempEntry {
    QString name;
    bool is_dir = false;                 // a directory in its own right, links not followed
    bool is_link = false;                // a symbolic link or a junction
    std::optional<double> newest_mtime;  // seconds since the epoch
};

// Names of the entries to remove, in entry order: real folders of the temporary naming whose newest
// time is known and more than `max_age` before `now`.
QStringList select_stale_temp_dirs(const std::vector<TempEntry>& entries, double now,
                                   double max_age = STALE_TEMP_SECONDS);

// The newest modification time of the folder and everything below it, links not followed (a
// link's own time counts); nothing when any part cannot be examined.
std::optional<double> newest_mtime(const QString& path);

// Removes one folder tree; true when it is gone. Links inside are removed, never followed.
using RemoveTreeFunction = std::function<bool(const QString& path)>;
bool remove_tree_no_follow(const QString& path);

// Removes the stale temporary folders directly in `temp_root` (empty: the system temporary
// folder) and returns those removed. `now` defaults to the wall clock. Never raises; a folder
// that cannot be removed stays and the others are still tried.
QStringList sweep_stale_temp_dirs(const QString& temp_root = {}, std::optional<double> now = {},
                                  double max_age = STALE_TEMP_SECONDS,
                                  const RemoveTreeFunction& remove = remove_tree_no_follow) noexcept;

// Runs the sweep with all defaults (or in `temp_root`) on a detached background thread, which
// never keeps the process alive. The future is for whoever wants to wait; the program does not.
std::shared_future<QStringList> start_background_sweep(const QString& temp_root = {});

}  // namespace hakowake
