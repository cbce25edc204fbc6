// Small file-system helpers over std::filesystem that keep Japanese paths intact on every system
// (paths travel as UTF-8, which std::filesystem converts to UTF-16 on Windows), and the one way a
// final file is written: under a temporary name beside it, then one rename.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <filesystem>
#include <optional>

namespace hakowake {

inline std::filesystem::path fs_path(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<std::size_t>(utf8.size())));
}

inline QString from_fs_path(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
}

// A file name as the system gave it (bytes on Linux). Valid UTF-8 decodes as usual; each byte of
// an invalid sequence becomes U+DC80 + byte, a lone surrogate, so the name is still told apart and
// `has_undecodable_bytes` can say that the name cannot be used.
QString from_native_bytes(const QByteArray& bytes);
bool has_undecodable_bytes(const QString& name);
// The file name of `path` without its last extension: "lecture.mp4" -> "lecture", "a.b.wav" ->
// "a.b". Leading dots belong to the name, so ".mp3" and "..wav" have no extension and stay whole.
QString file_stem(const QString& path);
// The last extension that file_stem drops, without the dot ("mp4"; "" for ".mp3" or "noext").
QString file_extension(const QString& path);

// Moves `from` onto `to` in one step, replacing an existing file. Raises OsError on failure.
void replace_file(const QString& from, const QString& to);

// Removes a file if it exists; never raises (a missing file is no error). A folder is left alone.
void remove_file_quietly(const QString& path) noexcept;

// The temporary name a final file is written under, in the same folder, so that the rename at the
// end never crosses a drive: "." + "tmp_" + `kind` + 16 hex digits of a hash of the final file
// name + its extension (the programs that write it go by the extension; one longer than 16
// characters is left off). Short whatever the final name, and the same for the same final name, so
// that a stale one is found again. The only place that chooses it.
QString temporary_path_for(const QString& dest_path, const QString& kind = {});

// ---- The length of a file name --------------------------------------------------------------

// How a file system counts the length of a name: Linux file systems in bytes of UTF-8, Windows in
// UTF-16 code units. Both allow 255.
enum class NameRule { utf8_bytes, utf16_units };
#ifdef Q_OS_WIN
constexpr NameRule NATIVE_NAME_RULE = NameRule::utf16_units;
#else
constexpr NameRule NATIVE_NAME_RULE = NameRule::utf8_bytes;
#endif
constexpr qsizetype NAME_LIMIT = 255;

qsizetype name_length(const QString& name, NameRule rule = NATIVE_NAME_RULE);

// The file name head + stem + tail, where only the stem may give way: when the whole is longer
// than `limit` under `rule`, the stem is cut from its end on a whole character (never inside a
// UTF-8 sequence, a surrogate pair or a character with its combining marks) until it fits. The head
// (a position prefix) and the tail (the endings that carry meaning and the extension) stay whole.
// A name that fits is returned unchanged; when even no stem at all is too long, head + tail.
QString fit_file_name(const QString& head, const QString& stem, const QString& tail, NameRule rule = NATIVE_NAME_RULE,
                      qsizetype limit = NAME_LIMIT);

// The warning line for a name that fit_file_name had to shorten.
QString shortened_name_warning(const QString& original, const QString& shortened, NameRule rule = NATIVE_NAME_RULE);

// A final file in the making. Whoever produces it (this process or a child such as ffmpeg) writes
// temp_path(); commit() checks it and moves it onto the final name in one rename. On every other
// way out (an error, a cancellation) the temporary is removed, so no half-written file ever
// carries a final name, and an earlier file under the final name keeps its content.
class AtomicFile {
public:
    // The temporary name is temporary_path_for(final_path, kind); a stale one of an interrupted run
    // is removed first.
    explicit AtomicFile(QString final_path, const QString& kind = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const QString& temp_path() const noexcept { return temp_path_; }
    const QString& final_path() const noexcept { return final_path_; }

    // Renames the temporary onto the final name, replacing a file there. Raises OsError when the
    // temporary is missing, is not a regular file, has not `expected_size` bytes (when given) or
    // cannot be moved; the temporary is then removed.
    void commit(std::optional<qint64> expected_size = std::nullopt);

private:
    QString final_path_;
    QString temp_path_;
    bool committed_ = false;
};

// Writes all of `data` into the new file `path` (which must not exist yet), flushed and closed; the
// system's reason when that failed, nothing when it worked. A disk that fills up shows in the
// flush or at the close.
std::optional<QString> write_new_file(const QString& path, const QByteArray& data);

// Writes `data` as the file `path` through an AtomicFile: write, flush, size check, one rename.
// Raises OsError "{failure_text}: {path} ({reason})"; nothing is left behind then.
void write_file_atomically(const QString& path, const QByteArray& data,
                           const QString& failure_text = QStringLiteral("ファイルを書き込めませんでした"));

// `text` as UTF-8, written as above.
inline void write_text_file_atomically(const QString& path, const QString& text) {
    write_file_atomically(path, text.toUtf8());
}

}  // namespace hakowake
