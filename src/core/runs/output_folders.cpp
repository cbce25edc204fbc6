/*
 * Decides where a run writes and keeps names in one folder from clashing. The output folder lies
 * beside the first input, or beside each input when recordings run one by one, and output_targets
 * pairs every folder with the inputs that feed it. Temporary work goes into a randomly named
 * folder tied to the lifetime of an object.
 */
#include "core/runs/output_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/recording_rules.h"

namespace hakowake {

// The root must already exist, since mkdir creates no parents; any failure leads to a new name,
// and after 100 tries it throws. A constructor that throws runs no destructor, so the recursive
// removal there never sees an empty path_.
TemporaryFolder::TemporaryFolder(const QString& prefix, const QString& root) {
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789_");
    const QDir base(root.isEmpty() ? QDir::tempPath() : root);
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = prefix;
        for (int i = 0; i < 8; ++i)
            name += alphabet.at(static_cast<qsizetype>(QRandomGenerator::system()->bounded(alphabet.size())));
        // mkdir fails on an existing name, so two runs never share a folder.
        if (base.mkdir(name)) {
            path_ = base.filePath(name);
            return;
        }
    }
    throw OsError(QStringLiteral("一時作業フォルダを作れません: %1").arg(QDir::toNativeSeparators(base.path())));
}

TemporaryFolder::~TemporaryFolder() {
    // A file still locked by another program stays; the start-up sweep removes it later.
    QDir(path_).removeRecursively();
}

QString TemporaryFolder::file_path(const QString& name) const { return QDir(path_).filePath(name); }

namespace {
QString folder_of(const QString& file) { return QFileInfo(file).absolutePath(); }
}  // namespace

// Suffixed candidates are tested too: "Song", "song" and "SONG" in turn give "Song", "song_重複2"
// and "SONG_重複3".
QString resolve_caseless(const QString& base_name, QSet<QString>& used_folded) {
    QString candidate = base_name;
    for (int k = 2; used_folded.contains(candidate.toCaseFolded()); ++k)
        candidate = base_name + QStringLiteral("_重複") + QString::number(k);
    used_folded.insert(candidate.toCaseFolded());
    return candidate;
}

QString output_dir_for_video(const QString& video) { return QDir(folder_of(video)).filePath(file_stem(video)); }

// Needs a non-empty list; the first recording alone gives the place and the name.
QString output_dir_for_combined(const QStringList& videos) {
    const QString& first = videos.front();
    return QDir(folder_of(first)).filePath(fit_file_name({}, file_stem(first), QStringLiteral("_連結")));
}

// The name is fixed, so music runs whose first files share a folder also share this output folder.
QString output_dir_for_music(const QStringList& files) {
    return QDir(folder_of(files.front())).filePath(QStringLiteral("CD詰め込み結果"));
}

std::vector<OutputTarget> output_targets(const QStringList& file_paths, bool music_mode, bool combine) {
    // Returns before the calls below that take the first file of the list.
    if (file_paths.isEmpty()) return {};
    switch (run_kind(music_mode ? RunMode::music : RunMode::reading, combine, file_paths.size())) {
        case RunKind::music:
            return {{output_dir_for_music(file_paths), file_paths}};
        case RunKind::joined:
            return {{output_dir_for_combined(file_paths), file_paths}};
        case RunKind::one_by_one:
            break;
    }
    std::vector<OutputTarget> targets;
    for (const QString& f : file_paths) targets.push_back({output_dir_for_video(f), {f}});
    return targets;
}

}  // namespace hakowake
