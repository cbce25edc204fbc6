#include "core/pipeline.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <algorithm>
#include <numeric>

#include "core/audio_io.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/recording_rules.h"
#include "core/task_pool.h"

namespace hakowake {

// ---- Run frame ------------------------------------------------------------------------------

RunFrame::RunFrame(ReportCallback progress_callback, const CancelEvent* cancel_event)
    : callback_(std::move(progress_callback)),
      cancel_event_(cancel_event),
      started_(std::chrono::steady_clock::now()) {}

void RunFrame::report(const QString& message) const {
    if (!callback_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    callback_(QStringLiteral("[経過 %1] ").arg(format_duration(elapsed)) + message);
}

void RunFrame::check_cancelled() const { throw_if_cancelled(cancel_event_); }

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

// ---- Output folders -------------------------------------------------------------------------

namespace {

QString folder_of(const QString& file) { return QFileInfo(file).absolutePath(); }

// Name collisions are judged without letter case: Windows (and the CD burning software) treat
// "Song" and "song" as the same file.
QString resolve_caseless(const QString& base_name, QSet<QString>& used_folded) {
    QString candidate = base_name;
    for (int k = 2; used_folded.contains(candidate.toCaseFolded()); ++k)
        candidate = base_name + QStringLiteral("_重複") + QString::number(k);
    used_folded.insert(candidate.toCaseFolded());
    return candidate;
}

}  // namespace

QString output_dir_for_video(const QString& video) { return QDir(folder_of(video)).filePath(file_stem(video)); }

QString output_dir_for_combined(const QStringList& videos) {
    const QString& first = videos.front();
    return QDir(folder_of(first)).filePath(fit_file_name({}, file_stem(first), QStringLiteral("_連結")));
}

QString output_dir_for_music(const QStringList& files) {
    return QDir(folder_of(files.front())).filePath(QStringLiteral("CD詰め込み結果"));
}

std::vector<OutputTarget> output_targets(const QStringList& file_paths, bool music_mode, bool combine) {
    if (file_paths.isEmpty()) return {};
    switch (run_kind(music_mode, combine, file_paths.size())) {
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

// ---- Music run ------------------------------------------------------------------------------

std::vector<QStringList> pack_tracks_reordered(const std::vector<std::pair<QString, double>>& items,
                                               double limit_seconds, QStringList* warnings) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].second > items[b].second; });
    std::vector<QStringList> groups;
    std::vector<double> totals;
    std::vector<bool> warned;
    for (const std::size_t i : order) {
        const auto& [name, duration] = items[i];
        bool placed = false;
        for (std::size_t g = 0; g < groups.size() && !placed; ++g) {
            if (totals[g] + duration > limit_seconds + FIT_TOLERANCE_SECONDS) continue;
            if (groups[g].size() >= CD_MAX_TRACKS) {
                if (!warned[g] && warnings) *warnings << detail::track_limit_warning(static_cast<int>(g + 1));
                warned[g] = true;
                continue;
            }
            groups[g] << name;
            totals[g] += duration;
            placed = true;
        }
        if (!placed) {
            groups.push_back({name});
            totals.push_back(duration);
            warned.push_back(false);
        }
    }
    return groups;
}

MusicProcessResult process_music_files(const QStringList& file_paths, bool reorder,
                                       const ReportCallback& progress_callback, const CancelEvent* cancel_event,
                                       double limit_seconds) {
    RunFrame frame(progress_callback, cancel_event);
    if (file_paths.isEmpty()) throw OperationFailure(QStringLiteral("処理する音声ファイルが選択されていません。"));

    MusicProcessResult result;
    result.output_dir = output_dir_for_music(file_paths);
    // Held to the end of the run: a second run on the same folder is refused at once.
    const platform::FolderLock lock = create_output_dir(result.output_dir);
    const EmptyOutputFolderGuard empty_folder(result.output_dir);

    {
        TemporaryFolder tmp(QString::fromLatin1(MUSIC_TEMP_PREFIX));
        frame.report(QStringLiteral("%1件の音声を取り出し中...").arg(file_paths.size()));

        QSet<QString> used;
        QStringList names;
        QHash<QString, QString> stem_of;  // name -> the input's own stem, the part a long name gives up
        for (const QString& f : file_paths) {
            names << resolve_caseless(file_stem(f), used);
            stem_of.insert(names.back(), file_stem(f));
        }

        std::vector<PackItem> items(static_cast<std::size_t>(file_paths.size()));
        std::vector<std::function<void()>> tasks;
        for (qsizetype i = 0; i < file_paths.size(); ++i) {
            // A folder per track: names shortened to fit cannot meet there.
            const QString folder = tmp.file_path(QString::number(i));
            if (!QDir().mkpath(folder))
                throw OsError(QStringLiteral("フォルダを作れません: %1").arg(QDir::toNativeSeparators(folder)));
            tasks.emplace_back([&, i, folder] {
                const QString wav = QDir(folder).filePath(fit_file_name({}, names[i], QStringLiteral(".wav")));
                extract_full_quality_audio(file_paths[i], wav, cancel_event);
                items[static_cast<std::size_t>(i)] = {names[i], wav, get_wav_duration(wav)};
            });
        }
        run_tasks(tasks);

        frame.check_cancelled();
        frame.report(QStringLiteral("CDへの割り振りを計算中..."));

        const FindCut finder = silence_cut_finder(cancel_event);
        std::vector<std::vector<FilePiece>> groups;
        if (!reorder) {
            Packing<FilePiece> packing = pack_files_for_cd(items, limit_seconds, finder);
            groups = std::move(packing.groups);
            result.warnings = std::move(packing.warnings);
        } else {
            SplitResult split = split_oversized(items, limit_seconds, finder);
            result.warnings = std::move(split.warnings);
            std::vector<std::pair<QString, double>> keyed;
            for (std::size_t i = 0; i < split.pieces.size(); ++i)
                keyed.emplace_back(QString::number(i), split.pieces[i].duration());
            for (const QStringList& keys : pack_tracks_reordered(keyed, limit_seconds, &result.warnings)) {
                std::vector<FilePiece> group;
                for (const QString& key : keys) group.push_back(split.pieces[key.toULongLong()]);
                groups.push_back(std::move(group));
            }
        }

        frame.check_cancelled();
        std::vector<QStringList> cds;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const QString cd_dir = QDir(result.output_dir).filePath(QStringLiteral("CD%1").arg(i + 1));
            if (!QDir().mkpath(cd_dir))
                throw OsError(QStringLiteral("フォルダを作れません: %1").arg(QDir::toNativeSeparators(cd_dir)));
            QSet<QString> cd_used;
            // Burning programs take a folder's files in name order: a position prefix keeps the
            // packed order on the disc.
            const int width = std::max<int>(2, static_cast<int>(QString::number(groups[i].size()).size()));
            int position = 0;
            for (const FilePiece& piece : groups[i]) {
                const QString prefix =
                    QString::number(++position).rightJustified(width, QLatin1Char('0')) + QLatin1Char(' ');
                const QString full = resolve_caseless(piece.output_name(), cd_used);
                // Only the input's own stem gives way; the prefix, "_重複", "_続き" and ".wav" stay.
                const QString stem = stem_of.value(piece.base_name);
                const QString tail = full.mid(stem.size()) + QStringLiteral(".wav");
                const QString name = fit_file_name(prefix, stem, tail);
                if (name != prefix + stem + tail) result.warnings << shortened_name_warning(prefix + stem + tail, name);
                const QString dest = QDir(cd_dir).filePath(name);
                write_piece(piece, dest, cancel_event);
                result.track_files << dest;
                if (cds.size() <= i) cds.resize(i + 1);
                cds[i] << dest;
            }
        }
        if (const auto warning = cd_audio_format_warning(cds)) result.warnings << *warning;
    }  // the temporary folder is gone before the final report

    frame.report(QStringLiteral("完了しました。"));
    return result;
}

}  // namespace hakowake
