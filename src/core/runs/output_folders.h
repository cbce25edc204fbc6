// Where a run writes: the output folder for each kind of run, and the temporary folder that lives
// exactly as long as a run's work.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "core/housekeeping/previous_output.h"

namespace hakowake {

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

// "video" in these names stands for any recording a reading run takes, audio or video.
QString output_dir_for_video(const QString& video);
QString output_dir_for_combined(const QStringList& videos);
QString output_dir_for_music(const QStringList& files);
std::vector<OutputTarget> output_targets(const QStringList& file_paths, bool music_mode, bool combine);

// `base_name`, or `base_name` + "_重複2", "_重複3", … when a name already in `used_folded` differs
// from it only in letter case (Windows and the CD burning software treat "Song" and "song" as the
// same file); the name taken is added to the set.
QString resolve_caseless(const QString& base_name, QSet<QString>& used_folded);

}  // namespace hakowake
