/*
 * Estimates before a run whether the drives have room for it, and clears out temporary folders
 * left by earlier runs. For the estimate, check_free_space probes the inputs, turns them into
 * bytes per drive, and compares these with the free space; anything that goes wrong yields an
 * empty list, so the check cannot stop a run. The sweep lists the temporary root, keeps entries
 * whose names fit the application's pattern, finds the newest change inside each, and removes
 * those that are too old. It can run on a detached thread, and it also swallows its errors.
 */
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>
#include <cmath>
#include <thread>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/housekeeping/housekeeping_internal.h"
#include "core/platform/drive.h"
#include "core/platform/tree.h"
#include "core/recording_rules.h"

namespace hakowake {

namespace {

// A relative path is taken from the current directory, so the result changes if that directory
// does.
QString absolute_path(const QString& path) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(path)));
}

std::string native_utf8(const QString& path) { return QDir::toNativeSeparators(path).toUtf8().toStdString(); }

QString lower_suffix(const QString& path) { return QFileInfo(path).suffix().toLower(); }

QString folder_of(const QString& file) { return QFileInfo(absolute_path(file)).path(); }

}  // namespace

// ---- Free-space estimate --------------------------------------------------------------------

const QString ROLE_TEMP = QStringLiteral("一時作業用");
const QString ROLE_OUTPUT = QStringLiteral("出力先");
// Copies the two texts above, so it has to stay below them: objects of one source file are
// initialised in the order of their definitions.
const QStringList detail::ROLE_ORDER{ROLE_TEMP, ROLE_OUTPUT};

qint64 pcm16_bytes(double duration, int sample_rate, int channels) {
    // The product starts with the double, so the whole chain is computed in floating point and a
    // long recording cannot overflow an int.
    return static_cast<qint64>(std::floor(duration * sample_rate * channels * PCM16_BYTES_PER_SAMPLE));
}

qint64 whisper_bytes(double duration) {
    return static_cast<qint64>(std::floor(duration * static_cast<double>(WHISPER_BYTES_PER_SECOND)));
}

qint64 daisy_book_bytes(double duration) {
    return static_cast<qint64>(std::floor(duration * static_cast<double>(DAISY_BYTES_PER_SECOND)));
}

qint64 SourceInfo::pcm16() const { return pcm16_bytes(duration, sample_rate, channels); }

// A source that is used directly needs no extracted copy.
qint64 SourceInfo::extract_bytes() const { return skip ? 0 : pcm16(); }

// A cut copied from a compressed source is taken to be at most as large as that source. PCM WAV
// and sources that are not used directly are counted by duration as 16-bit samples.
qint64 SourceInfo::cut_bytes() const { return skip && !is_pcm_wav ? file_size : pcm16(); }

// Counts the WAV made from a directly used FLAC or Ogg file; other extensions add nothing.
qint64 SourceInfo::reencode_bytes() const {
    if (!skip) return 0;
    // The factor 3 / 2 is 24 bits over 16. Multiplying first keeps the integer division from
    // losing the half.
    const QString ext = lower_suffix(path);
    // FLAC may hold 24-bit samples, which stay 24-bit when it is turned back into WAV.
    if (ext == QStringLiteral("flac")) return pcm16() * 3 / 2;
    if (ext == QStringLiteral("ogg")) return pcm16();
    return 0;
}

// The margin is applied once to the sum for a drive, so raw_bytes must be passed to add() without
// it.
qint64 DriveNeed::need_bytes() const {
    return static_cast<qint64>(std::floor(static_cast<double>(raw_bytes) * SAFETY_FACTOR));
}

// Paths with the same key share one free-space figure, so their needs are added up before the
// comparison.
QString drive_key(const QString& path) {
    const QString absolute = absolute_path(path);
#ifdef Q_OS_WIN
    QString root =
        QString::fromStdWString(platform::windows_drive_root(QDir::toNativeSeparators(absolute).toStdWString()));
    // Paths without a recognisable root all fall under this one key.
    if (root.isEmpty()) return QStringLiteral("\\");
    while (root.size() > 1 && root.endsWith(u'\\')) root.chop(1);
    // Together with the trimming above, this makes "c:\" and "C:\" the same key, "C:".
    return root.toUpper();
#else
    // Where the path really lies: a link to another volume counts as that volume.
    const QString resolved = QFileInfo(absolute).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, and the plain absolute path
    // then stands in.
    return QString::fromUtf8(platform::mount_point(native_utf8(resolved.isEmpty() ? absolute : resolved)));
#endif
}

// Merges needs on one drive: 3 GB for temporary work and 2 GB for output become one entry of 5 GB
// with both roles. The path that came first stays as the one whose free space is asked for.
void detail::add(DriveNeeds& needs, const QString& path, qint64 bytes, const QString& role,
                 const DriveKeyFunction& key) {
    const QString drive = key(path);
    auto it = needs.find(drive);
    if (it == needs.end()) it = needs.emplace(drive, DriveNeed{drive, path, 0, {}}).first;
    it->second.raw_bytes += bytes;
    it->second.roles.insert(role);
}

// Adds up raw bytes for three ways of working: music, several files joined, and one file after
// another. A joined run with a single source is counted the last way. Output of the first two is
// charged to the folder of the first source, while in the last each source is charged to its own
// folder.
DriveNeeds estimate_main_needs(const std::vector<SourceInfo>& sources, bool music_mode, bool combine, bool cd_fill,
                               bool daisy_book, const QString& temp_dir, const DriveKeyFunction& key) {
    DriveNeeds needs;
    if (sources.empty()) return needs;
    // One more copy of the cuts, in both the temporary folder and the output, when cd_fill is on.
    const qint64 f = cd_fill ? 1 : 0;
    const QString first_folder = folder_of(sources.front().path);

    if (music_mode) {
        qint64 total = 0;
        for (const SourceInfo& s : sources) total += s.pcm16();
        detail::add(needs, temp_dir, total, ROLE_TEMP, key);
        detail::add(needs, first_folder, total, ROLE_OUTPUT, key);
        return needs;
    }

    if (combine && sources.size() > 1) {
        qint64 temp = 0;
        for (const SourceInfo& s : sources) temp += 2 * whisper_bytes(s.duration);
        qint64 cut_total = 0;
        // A single source that cannot be used directly moves the whole set to the conversion
        // branch.
        const bool all_skip = std::all_of(sources.begin(), sources.end(), [](const SourceInfo& s) { return s.skip; });
        if (all_skip) {
            for (const SourceInfo& s : sources) {
                temp += s.file_size + s.reencode_bytes();
                cut_total += s.cut_bytes();
            }
        } else {
            // The common format takes the highest rate and the highest channel count separately,
            // so it may match no source. From 48000 Hz mono and 44100 Hz stereo it becomes 48000
            // Hz stereo, and both files need a converted copy.
            int rate = 0;
            int channels = 0;
            for (const SourceInfo& s : sources) {
                rate = std::max(rate, s.sample_rate);
                channels = std::max(channels, s.channels);
            }
            for (const SourceInfo& s : sources) {
                const qint64 converted = pcm16_bytes(s.duration, rate, channels);
                // The extracted original is counted for each source, the converted copy only where
                // the format differs. The cuts come from the converted sound, so they are counted
                // at the common format in either case.
                temp += s.pcm16();
                if (s.sample_rate != rate || s.channels != channels) temp += converted;
                cut_total += converted;
            }
            temp += cut_total;  // the joined full-quality recording
        }
        // With cuts of 100 MB and cd_fill on, this adds 200 MB to the temporary folder, and the
        // output below gets 300 MB plus the book.
        temp += cut_total * (1 + f);
        detail::add(needs, temp_dir, temp, ROLE_TEMP, key);
        qint64 book = 0;
        if (daisy_book)
            for (const SourceInfo& s : sources) book += daisy_book_bytes(s.duration);
        detail::add(needs, first_folder, cut_total * (2 + f) + book, ROLE_OUTPUT, key);
        return needs;
    }

    // One file after another: the temporary folder goes after each, so only the largest counts.
    qint64 temp_peak = 0;
    for (const SourceInfo& s : sources) {
        temp_peak = std::max(
            temp_peak, whisper_bytes(s.duration) + s.extract_bytes() + s.reencode_bytes() + s.cut_bytes() * (1 + f));
    }
    detail::add(needs, temp_dir, temp_peak, ROLE_TEMP, key);
    // Output files stay, so here the sizes are summed instead of taking the largest. Sources on
    // different drives make separate entries.
    for (const SourceInfo& s : sources)
        detail::add(needs, folder_of(s.path), s.cut_bytes() * (2 + f) + (daisy_book ? daisy_book_bytes(s.duration) : 0),
                    ROLE_OUTPUT, key);
    return needs;
}

// An empty result means that the space is unknown, which find_shortfalls must not confuse with a
// full drive.
std::optional<qint64> free_bytes_of(const QString& path) {
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady()) return std::nullopt;
    const qint64 available = storage.bytesAvailable();
    if (available < 0) return std::nullopt;
    return available;
}

// A drive whose free space is unknown, or whose query throws, is left out and does not count as
// short. Free space exactly equal to the need is enough.
std::vector<Shortfall> find_shortfalls(const DriveNeeds& needs, const FreeBytesFunction& free_bytes) {
    std::vector<Shortfall> shortfalls;
    for (const auto& [drive, need] : needs) {
        std::optional<qint64> available;
        try {
            available = free_bytes(need.probe_path);
        } catch (...) {
            continue;
        }
        if (!available) continue;
        if (*available < need.need_bytes()) shortfalls.push_back({drive, need.need_bytes(), *available, need.roles});
    }
    return shortfalls;
}

// Rounds to a tenth upwards, while gb_down rounds downwards. A need of 1.04 against 1.02 free is
// then shown as 1.1 and 1.0, where ordinary rounding would print 1.0 for both and make the warning
// look senseless.
double detail::gb_up(qint64 bytes) {
    return std::ceil(static_cast<double>(bytes) / static_cast<double>(detail::GB) * 10) / 10;
}

double detail::gb_down(qint64 bytes) {
    return std::floor(static_cast<double>(bytes) / static_cast<double>(detail::GB) * 10) / 10;
}

// One line per drive, such as "C:ドライブ(一時作業用・出力先): 約1.1GB必要、空き1.0GB". The roles follow ROLE_ORDER,
// so a new role has to be added there or it is not printed.
QString format_shortfalls(const std::vector<Shortfall>& shortfalls) {
    QStringList lines;
    for (const Shortfall& s : shortfalls) {
        QStringList roles;
        for (const QString& role : detail::ROLE_ORDER)
            if (s.roles.contains(role)) roles << role;
        lines << QStringLiteral("%1ドライブ(%2): 約%3GB必要、空き%4GB")
                     .arg(s.drive, roles.join(QStringLiteral("・")),
                          QString::number(detail::gb_up(s.need_bytes), 'f', 1),
                          QString::number(detail::gb_down(s.free_bytes), 'f', 1));
    }
    return lines.join(QLatin1Char('\n'));
}

const QString SHORTFALL_TITLE = QStringLiteral("空き容量が足りないおそれがあります");

// Meant for a list with at least one entry; an empty one would leave a gap in the middle of the
// text.
QString shortfall_question(const std::vector<Shortfall>& shortfalls) {
    return QStringList{QStringLiteral("空き容量が足りないおそれがあります。"),
                       QString(),
                       format_shortfalls(shortfalls),
                       QString(),
                       QStringLiteral("必要量は目安です。途中で空きが無くなると、処理はエラーで止まります。"),
                       QStringLiteral("不要なファイルを消すか、別のドライブにあるファイルを選ぶと解消できます。"),
                       QString(),
                       QStringLiteral("このまま続けますか？")}
        .join(QLatin1Char('\n'));
}

// One file without a known duration or format makes the whole result empty, because a partial sum
// would pass for a full estimate. The probing is finished for all files first, since the decision
// on direct use in a joined run needs every format.
std::optional<std::vector<SourceInfo>> gather_sources(const QStringList& files, bool combine, bool skip_requested,
                                                      const CancelEvent* cancel_event) {
    std::vector<MediaProbe> probes;
    for (const QString& file : files) {
        MediaProbe probe = probe_media(file, cancel_event);
        if (!probe.duration || !probe.format) return std::nullopt;
        probes.push_back(std::move(probe));
    }

    // A joined run uses its inputs directly only all together, as the run itself decides.
    const bool joined_skip = combine && joined_direct_use(files, skip_requested, [&](qsizetype i) {
                                            // The index counts positions in `files`; the probes
                                            // were appended in the same order, so it fits both
                                            // lists.
                                            return probes[static_cast<std::size_t>(i)].format;
                                        }) == JoinedDirectUse::direct;

    std::vector<SourceInfo> sources;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const QString& file = files[static_cast<qsizetype>(i)];
        const QFileInfo info(file);
        // A file that vanished after the probe is reported here, since QFileInfo would otherwise
        // give it a size of 0.
        if (!info.exists())
            throw OsError(QStringLiteral("ファイルの大きさを読めません: %1").arg(QDir::toNativeSeparators(file)));
        SourceInfo s;
        s.path = file;
        s.duration = *probes[i].duration;
        s.sample_rate = probes[i].format->sample_rate;
        s.channels = probes[i].format->channels;
        s.file_size = info.size();
        // Joined sources share one answer, whereas separate files are judged one by one.
        s.skip = combine ? joined_skip : (skip_requested && detail::can_skip_reencode(file));
        s.is_pcm_wav = is_pcm_wav(file);
        sources.push_back(std::move(s));
    }
    return sources;
}

// An empty list means either that space suffices or that no estimate could be made; the caller
// cannot tell which.
std::vector<Shortfall> check_free_space(const QStringList& files, bool music_mode, bool combine_option,
                                        bool skip_reencode_option, bool cd_fill_option, bool daisy_option,
                                        const FreeBytesFunction& free_bytes, const CancelEvent* cancel_event) {
    try {
        // The run kind decides whether files are really joined, so the estimate goes by it and not
        // by the bare option.
        const RunKind kind = run_kind(music_mode ? RunMode::music : RunMode::reading, combine_option, files.size());
        const bool combine = kind == RunKind::joined;
        const bool skip_requested = skip_reencode_option && kind != RunKind::music;
        const auto sources = gather_sources(files, combine, skip_requested, cancel_event);
        if (!sources) return {};
        // CD filling and the DAISY book are masked out for music, whatever the options say.
        const DriveNeeds needs = estimate_main_needs(*sources, music_mode, combine, cd_fill_option && !music_mode,
                                                     daisy_option && !music_mode, QDir::tempPath());
        return find_shortfalls(needs, free_bytes);
    } catch (...) {
        // The estimate is a guide; when it cannot be made the run goes on as if space sufficed.
        return {};
    }
}

// ---- Stale temporary folders ----------------------------------------------------------------

const QStringList TEMP_DIR_PREFIXES{QStringLiteral("tsuzuri_music_"), QStringLiteral("tsuzuri_"),
                                    QStringLiteral("kasane_")};

// The whole name must match: "kasane_ab12cd34" does, while "kasane_ab12" and "my_kasane_ab12cd34"
// do not. A sweep may delete what matches, so widening the pattern widens what can be removed. A
// change to the prefixes has to be made both here and in TEMP_DIR_PREFIXES.
bool is_app_temp_dir_name(const QString& name) {
    // The prefixes of TEMP_DIR_PREFIXES, written out: a literal needs no destruction, so a sweep
    // still running while the process ends never meets a destroyed object. Made per call, so no
    // pattern object is shared between threads.
    static constexpr char16_t PATTERN[] = u"(?:tsuzuri_music_|tsuzuri_|kasane_)[a-z0-9_]{8}";
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(QString::fromUtf16(PATTERN)));
    return pattern.match(name).hasMatch();
}

// Doubt keeps a folder: links, entries that are not folders and folders of unknown age are passed
// over. An age of exactly max_age is not yet stale, and a time in the future gives a negative age,
// which also keeps it.
QStringList select_stale_temp_dirs(const std::vector<TempEntry>& entries, double now, double max_age) {
    QStringList chosen;
    for (const TempEntry& e : entries) {
        if (!e.is_dir || e.is_link) continue;
        if (!e.newest_mtime) continue;
        if (!is_app_temp_dir_name(e.name)) continue;
        if (now - *e.newest_mtime > max_age) chosen << e.name;
    }
    return chosen;
}

// Walks the tree with a list of pending folders instead of recursion, so deep nesting cannot
// exhaust the call stack. The newest time anywhere inside counts, because a change deep down need
// not touch the time of the top folder.
std::optional<double> newest_mtime(const QString& path) {
    const std::string root = native_utf8(absolute_path(path));
    const auto top = platform::node_info(root);
    if (!top || !top->exists) return std::nullopt;
    double newest = top->mtime;
    if (!top->is_dir || top->is_link) return newest;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const auto names = platform::list_directory(dir);
        // An unreadable folder or an entry that vanishes during the walk makes the age unknown,
        // and select_stale_temp_dirs then leaves the folder alone.
        if (!names) return std::nullopt;
        for (const std::string& name : *names) {
            std::string child = dir;
            child.append("/").append(name);
            const auto info = platform::node_info(child);
            if (!info || !info->exists) return std::nullopt;
            newest = std::max(newest, info->mtime);
            // Links count with their own entry but are not entered, which keeps the walk inside
            // the tree and free of loops.
            if (info->is_dir && !info->is_link) pending.push_back(std::move(child));
        }
    }
    return newest;
}

bool remove_tree_no_follow(const QString& path) { return platform::remove_tree(native_utf8(absolute_path(path))); }

QStringList sweep_stale_temp_dirs(const QString& temp_root, std::optional<double> now, double max_age,
                                  const RemoveTreeFunction& remove) noexcept {
    QStringList removed;
    try {
        // An empty temp_root stands for the system's temporary folder. A root that does not exist
        // resolves to an empty path, and the sweep ends there.
        const QString root = QFileInfo(temp_root.isEmpty() ? QDir::tempPath() : temp_root).canonicalFilePath();
        if (root.isEmpty()) return removed;
        // Seconds since the epoch with a fraction, the same unit as the modification times and
        // max_age.
        const double current = now ? *now : static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        const auto names = platform::list_directory(native_utf8(root));
        if (!names) return removed;

        std::vector<TempEntry> entries;
        for (const std::string& raw : *names) {
            const QString name = QString::fromUtf8(raw);
            // A name that does not survive the trip through QString would lead to another path
            // than the one listed, so it is skipped. Checking the pattern here as well avoids
            // walking through folders of other programs.
            if (name.toUtf8().toStdString() != raw || !is_app_temp_dir_name(name)) continue;
            const QString entry_path = root + QLatin1Char('/') + name;
            const auto info = platform::node_info(native_utf8(entry_path));
            if (!info || !info->exists) continue;
            TempEntry entry{name, info->is_dir && !info->is_link, info->is_link, std::nullopt};
            if (entry.is_dir && !entry.is_link) entry.newest_mtime = newest_mtime(entry_path);
            entries.push_back(std::move(entry));
        }

        for (const QString& name : select_stale_temp_dirs(entries, current, max_age)) {
            const QString folder = root + QLatin1Char('/') + name;
            try {
                // The result lists only folders whose removal was reported as successful; with an
                // empty `remove` nothing is touched.
                if (remove && remove(folder)) removed << folder;
            } catch (...) {
                // One folder that cannot go does not stop the others.
            }
        }
    } catch (...) {
        // Nothing here may reach the user or delay the start.
    }
    return removed;
}

std::shared_future<QStringList> start_background_sweep(const QString& temp_root) {
    try {
        // The lambda holds its own copy of temp_root, because the thread may outlive the caller's
        // string.
        std::packaged_task<QStringList()> task([temp_root] { return sweep_stale_temp_dirs(temp_root); });
        // The future has to be taken before the task is moved into the thread. Unlike one from
        // std::async, it does not block when it is destroyed, so a caller may ignore it.
        std::shared_future<QStringList> result = task.get_future().share();
        std::thread(std::move(task)).detach();
        return result;
    } catch (...) {
        // If the thread cannot be started, the caller still gets a valid future, already filled
        // with an empty list.
        std::promise<QStringList> nothing;
        nothing.set_value({});
        return nothing.get_future().share();
    }
}

}  // namespace hakowake
