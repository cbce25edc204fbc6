/*
 * Turns recordings into numbered CD folders of WAV tracks. Tasks first extract every input to a
 * WAV in a temporary folder, and the measured durations then decide which pieces share a CD, in
 * the given order or longest first. Only after that are the pieces written, under names that sort
 * in packed order. The temporary WAVs are the source of the pieces, so all writing has to end
 * before that folder goes. Warnings from the packing and writing stages gather in the one result.
 */
#include "core/runs/music_run.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <numeric>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/recording_rules.h"
#include "core/runs/output_folders.h"
#include "core/task_pool.h"

namespace hakowake {

// Puts each item, longest first, into the first group with room and opens a new group when none
// has any. With a limit of 80, durations 30, 50 and 40 are taken as 50, 40, 30 and give {50, 30}
// and {40}. An item longer than the limit would get a group of its own, so the caller splits such
// items beforehand.
std::vector<QStringList> pack_tracks_reordered(const std::vector<std::pair<QString, double>>& items,
                                               double limit_seconds, QStringList* warnings) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    // A stable sort keeps items of equal duration in their given order, so the same input gives
    // the same groups.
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
            // Checked after the duration, so a group is noted only when it had the time but no
            // track left; warned[g] limits that to one note per group.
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
            // The three vectors share the group index and must grow together.
            groups.push_back({name});
            totals.push_back(duration);
            warned.push_back(false);
        }
    }
    return groups;
}

MusicProcessResult process_music_files(const QStringList& file_paths, const MusicOptions& options,
                                       const RunContext& context) {
    const RunFrame frame(context);
    const CancelEvent* cancel_event = frame.cancel_event();
    const double limit_seconds = options.limit_seconds;
    // Has to come first: output_dir_for_music takes the first element of the list.
    if (file_paths.isEmpty()) throw OperationFailure(QStringLiteral("処理する音声ファイルが選択されていません。"));

    MusicProcessResult result;
    result.output_dir = output_dir_for_music(file_paths);
    // Held to the end of the run: a second run on the same folder is refused at once.
    const platform::FolderLock lock = create_output_dir(result.output_dir);
    // Declared after the lock, so it is destroyed before it, while this run still holds the
    // folder.
    const EmptyOutputFolderGuard empty_folder(result.output_dir);

    {
        const TemporaryFolder tmp(QString::fromLatin1(MUSIC_TEMP_PREFIX), context.temp_root);
        frame.report(QStringLiteral("%1件の音声を取り出し中...").arg(file_paths.size()));

        QSet<QString> used;
        QStringList names;
        QHash<QString, QString> stem_of;  // name -> the input's own stem, the part a long name gives up
        for (const QString& f : file_paths) {
            // Names are made unique across the whole run because they are the keys of stem_of.
            // Inputs "a/Song.mp3" and "b/song.flac" become "Song" and "song_重複2", whose stems stay
            // "Song" and "song".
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
            // i and folder are copied because they end with each loop pass, before the task runs;
            // everything else is captured by reference and has to outlive run_tasks.
            tasks.emplace_back([&, i, folder] {
                const QString wav = QDir(folder).filePath(fit_file_name({}, names[i], QStringLiteral(".wav")));
                extract_full_quality_audio(file_paths[i], wav, cancel_event);
                // Each task fills only its own slot of a vector sized beforehand, so the input
                // order holds whichever task ends first.
                items[static_cast<std::size_t>(i)] = {names[i], wav, get_wav_duration(wav)};
            });
        }
        run_tasks(tasks);

        frame.check_cancelled();
        frame.report(QStringLiteral("CDへの割り振りを計算中..."));

        const FindCut finder = silence_cut_finder(cancel_event);
        std::vector<std::vector<FilePiece>> groups;
        if (!options.reorder) {
            Packing<FilePiece> packing = pack_files_for_cd(items, limit_seconds, finder);
            groups = std::move(packing.groups);
            result.warnings = std::move(packing.warnings);
        } else {
            SplitResult split = split_oversized(items, limit_seconds, finder);
            // Assigned before the packing below, which appends its own notes to the same list.
            result.warnings = std::move(split.warnings);
            std::vector<std::pair<QString, double>> keyed;
            // The packer knows items only by name, so each piece goes in under its index as text,
            // which is unique, and the returned keys are turned back into indices.
            for (std::size_t i = 0; i < split.pieces.size(); ++i)
                keyed.emplace_back(QString::number(i), split.pieces[i].duration());
            for (const QStringList& keys : pack_tracks_reordered(keyed, limit_seconds, &result.warnings)) {
                std::vector<FilePiece> group;
                for (const QString& key : keys) group.push_back(split.pieces[key.toULongLong()]);
                groups.push_back(std::move(group));
            }
        }

        // The last check before the first CD folder is made; from here on write_piece receives the
        // cancel event.
        frame.check_cancelled();
        std::vector<QStringList> cds;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const QString cd_dir = QDir(result.output_dir).filePath(QStringLiteral("CD%1").arg(i + 1));
            if (!QDir().mkpath(cd_dir))
                throw OsError(QStringLiteral("フォルダを作れません: %1").arg(QDir::toNativeSeparators(cd_dir)));
            // A new set for each CD, since names can only collide within one folder.
            QSet<QString> cd_used;
            // Burning programs take a folder's files in name order: a position prefix keeps the
            // packed order on the disc.
            const int width = std::max<int>(2, static_cast<int>(QString::number(groups[i].size()).size()));
            int position = 0;
            for (const FilePiece& piece : groups[i]) {
                // At least two digits: among 12 pieces the third gets "03 ", which sorts before
                // "10 " where a bare "3 " would not.
                const QString prefix =
                    QString::number(++position).rightJustified(width, QLatin1Char('0')) + QLatin1Char(' ');
                const QString full = resolve_caseless(piece.output_name(), cd_used);
                // Only the input's own stem gives way; the prefix, "_重複", "_続き" and ".wav" stay.
                const QString stem = stem_of.value(piece.base_name);
                // For the stem "Song" and the full name "Song_重複2" the tail is "_重複2.wav", which
                // fit_file_name gets as a separate part from the stem.
                const QString tail = full.mid(stem.size()) + QStringLiteral(".wav");
                const QString name = fit_file_name(prefix, stem, tail);
                // Any difference from the plain concatenation means the name was shortened, and
                // the user is told both forms.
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
