/*
 * Runs ffmpeg as a child process for media work and reads PCM WAV files directly. The operations
 * build an argument list and pass it to run_ffmpeg, which throws on failure, or to
 * run_ffmpeg_process when the error text itself holds the answer, as for silences and durations.
 * Both end in run_process, which kills the child on cancellation. On the WAV side read_wav_info
 * walks the chunks, and the recognition readers then reopen the file at the sample offset it
 * found. The resource folder override is shared between threads under a mutex.
 */
#include "core/audio/audio_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/failure_text.h"
#include "core/platform/paths.h"
#include "core/platform/process.h"

namespace hakowake {

// ---- Child processes ------------------------------------------------------------------------

namespace {

// Shared by run_process and its reader thread through a shared_ptr, since the reader can outlive
// the call. `data` and `done` are accessed under the mutex, and `done` is set after the last
// append.
struct ErrorPipe {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::string data;
    bool done = false;
};

// Pairs are replaced before lone carriage returns; the other order would turn each "\r\n" into two
// line breaks. ffmpeg ends its progress updates with a bare "\r", so these become separate lines.
QString decode_error_text(const std::string& bytes) {
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

}  // namespace

// A second thread drains the error output while this one waits for the exit or a cancellation.
// Without the draining, a child that fills the pipe would block and never end. A non-zero exit
// code is returned, not thrown; failing to start throws OsError.
ProcessOutput detail::run_process(const QStringList& cmd, const CancelEvent* cancel_event,
                                  const ProcessOptions& options) {
    std::vector<std::string> argv;
    argv.reserve(cmd.size());
    for (const QString& a : cmd) argv.push_back(a.toStdString());
    platform::ChildOptions child_options;
    for (const auto& [key, value] : options.extra_environment)
        child_options.extra_environment.emplace_back(key.toStdString(), value.toStdString());

    // Shared with the reader thread, so the child object stays alive for a reader that is left
    // behind.
    std::shared_ptr<platform::ChildProcess> child;
    try {
        child = platform::ChildProcess::start(argv, child_options);
    } catch (const platform::SystemError& e) {
#ifdef _WIN32
        // The number is a Windows error code here and an errno value in the other branch; the
        // category decides which table the message comes from.
        const std::error_code ec(e.code(), std::system_category());
#else
        const std::error_code ec(e.code(), std::generic_category());
#endif
        throw OsError(system_failure_message(QStringLiteral("プログラムを起動できません"), cmd.value(0), ec), e.code());
    }

    auto pipe = std::make_shared<ErrorPipe>();
    std::thread reader([child, pipe] {
        char buffer[16384];
        for (;;) {
            // The blocking read happens outside the lock, so the waiting thread can still check
            // `done` and time out.
            const std::size_t n = child->read_error(buffer, sizeof buffer);
            if (n == 0) break;
            std::lock_guard lock(pipe->mutex);
            pipe->data.append(buffer, n);
        }
        std::lock_guard lock(pipe->mutex);
        // Set under the mutex, so the change cannot slip in between the waiter's test and its
        // sleep and be missed.
        pipe->done = true;
        pipe->done_cv.notify_all();
    });

    // Poll every 0.1 s; a child that ends closes its error output, which wakes the wait at once,
    // so short children cost no idle wait.
    while (!child->try_wait()) {
        if (is_cancelled(cancel_event)) {
            child->kill();
            break;
        }
        std::unique_lock lock(pipe->mutex);
        // The child has closed its error output but still runs. Waiting on the condition would
        // return at once and spin, so a short sleep takes its place.
        if (pipe->done) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            pipe->done_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return pipe->done; });
        }
    }
    // Reached after a kill as well.
    const int exit_code = child->wait();

    std::string bytes;
    bool reader_done = false;
    {
        std::unique_lock lock(pipe->mutex);
        // The child may have ended before its last output was read, so the reader gets up to one
        // second to finish. The bytes are copied under the lock because a reader that is still
        // running may append more.
        reader_done = pipe->done_cv.wait_for(lock, std::chrono::seconds(1), [&] { return pipe->done; });
        bytes = pipe->data;
    }
    // A grandchild that inherited the pipe can keep it open; the reader is then left behind.
    if (reader_done)
        reader.join();
    else
        reader.detach();

    // Must come after the join or detach: an exception that destroys a joinable std::thread ends
    // the program. A cancellation that arrives as the child finishes is also noticed here.
    throw_if_cancelled(cancel_event);
    return ProcessOutput{exit_code, decode_error_text(bytes)};
}

// ---- ffmpeg ---------------------------------------------------------------------------------

namespace {

std::mutex& resource_mutex() {
    static std::mutex m;
    return m;
}
// Callers must hold resource_mutex() for as long as they use the reference.
QString& resource_override() {
    static QString dir;
    return dir;
}

#ifdef _WIN32
const QString kFfmpegName = QStringLiteral("ffmpeg.exe");
#else
const QString kFfmpegName = QStringLiteral("ffmpeg");
#endif

}  // namespace

// Returns a copy made under the lock, so a later change of the override does not affect the
// caller's value.
QString resource_dir() {
    {
        std::lock_guard lock(resource_mutex());
        if (!resource_override().isEmpty()) return resource_override();
    }
    return QDir(QString::fromStdString(platform::executable_dir())).filePath(QStringLiteral("resources"));
}

// Setting an empty string removes the override, because resource_dir() treats empty as not set.
void set_resource_dir_override(const QString& dir) {
    std::lock_guard lock(resource_mutex());
    resource_override() = dir;
}

QString ffmpeg_path() {
    // Looked up again on each call, so a new override takes effect with the next ffmpeg start.
    QString path = QDir::toNativeSeparators(QDir(resource_dir()).filePath(QStringLiteral("ffmpeg/") + kFfmpegName));
    const QFileInfo info(path);
    // A folder of that name is refused, and so is a link whose target is gone, for which exists()
    // is false.
    if (!info.exists() || !info.isFile()) {
        throw OperationFailure(QStringLiteral("%1 が見つかりません: %2\n").arg(kFfmpegName, path) +
                               QStringLiteral("開発中は、ビルドで作られる resources/ffmpeg/ に %1 を置いてください"
                                              "(Linux のビルドは Debian の ffmpeg へのリンクを自動で作ります)。")
                                   .arg(kFfmpegName));
    }
    return path;
}

// Returns the exit code and text without judging them, which the probing callers need. The -y
// makes ffmpeg replace an existing output instead of asking.
ProcessOutput detail::run_ffmpeg_process(const QStringList& args, const CancelEvent* cancel_event) {
    // Without the banner the cause stands near the end of the error output instead of after
    // two thousand characters of build configuration.
    QStringList cmd{ffmpeg_path(), QStringLiteral("-hide_banner"), QStringLiteral("-y")};
    cmd += args;
    // A WAV output switches to RF64 when it passes 4 GiB; a plain RIFF header cannot count that far
    // and ffmpeg would cap it, with only a warning.
    const bool wav_output = args.size() >= 2 && args[args.size() - 2] != QStringLiteral("-i") &&
                            args.back().endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive);
    // The argument before the last tells an output from an input. {-i, a.wav} is a probe and must
    // not receive an output option, while {..., pcm_s16le, out.wav} does.
    if (wav_output) {
        // Both insertions land just before the output path, so [.., out.wav] becomes [.., -rf64,
        // out.wav] and then [.., -rf64, auto, out.wav].
        cmd.insert(cmd.size() - 1, QStringLiteral("-rf64"));
        cmd.insert(cmd.size() - 1, QStringLiteral("auto"));
    }
    return detail::run_process(cmd, cancel_event);
}

// Used for the failure message; the process itself gets the list unquoted. Backslashes are doubled
// before quotes are escaped, or the backslashes added for the quotes would be doubled too. {-i,
// a'b.wav} becomes ['-i', 'a\'b.wav'].
QString detail::format_args(const QStringList& args) {
    QStringList quoted;
    quoted.reserve(args.size());
    for (QString a : args) {
        a.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        a.replace(QLatin1Char('\''), QStringLiteral("\\'"));
        quoted << QLatin1Char('\'') + a + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

void detail::run_ffmpeg(const QStringList& args, const CancelEvent* cancel_event) {
    const ProcessOutput out = detail::run_ffmpeg_process(args, cancel_event);
    // ffmpeg reports a failure to finish its output (a disk that filled up) and still ends with 0,
    // leaving a truncated file that would pass for a complete one.
    const bool output_broken = out.error_text.contains(QStringLiteral("No space left on device")) ||
                               out.error_text.contains(QStringLiteral("Error writing trailer of")) ||
                               out.error_text.contains(QStringLiteral("Error closing file"));
    if (out.exit_code != 0 || output_broken) {
        // The tail of the output is kept because ffmpeg reports the cause near the end.
        throw OperationFailure(detail::ffmpeg_failure_headline(args, out.error_text) + QLatin1Char('\n') +
                               QStringLiteral("ffmpeg failed (args=%1):\n").arg(detail::format_args(args)) +
                               out.error_text.right(2000));
    }
}

// Writes the shortest decimal form that reads back as the same double, without an exponent and
// independent of the locale. 5 becomes "5.0", 0.1 stays "0.1", and negative zero goes from "-0"
// through "-0.0" to "0.0".
QString format_number(double value) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, r.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    if (text == "-0.0") text = "0.0";
    return QString::fromStdString(text);
}

// The option belongs to the WAV muxer, so other suffixes get nothing; take.WAV counts as WAV.
QStringList detail::large_wav_args(const QString& out_path) {
    if (QFileInfo(out_path).suffix().compare(QStringLiteral("wav"), Qt::CaseInsensitive) != 0) return {};
    return {QStringLiteral("-rf64"), QStringLiteral("auto")};
}

// Rate and channel count stay those of the source; only the sample format is set.
void extract_full_quality_audio(const QString& video_path, const QString& out_wav_path,
                                const CancelEvent* cancel_event) {
    detail::run_ffmpeg(QStringList{QStringLiteral("-i"), video_path, QStringLiteral("-vn"), QStringLiteral("-c:a"),
                                   QStringLiteral("pcm_s16le")} +
                           detail::large_wav_args(out_wav_path) + QStringList{out_wav_path},
                       cancel_event);
}

// These settings are exactly what open_whisper_wav demands, so the two must change together.
void extract_whisper_audio(const QString& video_path, const QString& out_wav_path, const CancelEvent* cancel_event) {
    detail::run_ffmpeg(
        {QStringLiteral("-i"), video_path, QStringLiteral("-vn"), QStringLiteral("-ar"), QStringLiteral("16000"),
         QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), out_wav_path},
        cancel_event);
}

// -ss before -i seeks in the input, and -t takes a length, not an end time: a cut from 12.5 to 15
// passes 12.5 and 2.5.
void cut_segment(const QString& src_wav_path, const QString& out_wav_path, double start, double end,
                 const CancelEvent* cancel_event) {
    detail::run_ffmpeg(QStringList{QStringLiteral("-ss"), format_number(start), QStringLiteral("-i"), src_wav_path,
                                   QStringLiteral("-t"), format_number(end - start), QStringLiteral("-c:a"),
                                   QStringLiteral("pcm_s16le")} +
                           detail::large_wav_args(out_wav_path) + QStringList{out_wav_path},
                       cancel_event);
}

// An empty result means that the format is stream copied. cut_segment_copy and concat_stream_copy
// both branch on this, so a suffix added here changes cutting and joining together.
QStringList detail::concat_reencode_args(const QString& out_path) {
    const QString suffix = QFileInfo(out_path).suffix().toLower();
    if (suffix == QStringLiteral("ogg"))
        return {QStringLiteral("-c:a"), QStringLiteral("libvorbis"), QStringLiteral("-q:a"), QStringLiteral("6")};
    if (suffix == QStringLiteral("flac")) return {QStringLiteral("-c:a"), QStringLiteral("flac")};
    return {};
}

// A stream copy can cut only between packets, so the edges may be off by part of one, about 26 ms
// for mp3 at 44100 Hz. The formats that are encoded again do not have this limit.
void cut_segment_copy(const QString& src_path, const QString& out_path, double start, double end,
                      const CancelEvent* cancel_event) {
    QStringList args{QStringLiteral("-ss"), format_number(start),      QStringLiteral("-i"), src_path,
                     QStringLiteral("-t"),  format_number(end - start)};
    const QStringList reencode = detail::concat_reencode_args(out_path);
    if (reencode.isEmpty())
        args << QStringLiteral("-c") << QStringLiteral("copy");
    else
        args << reencode;
    args << out_path;
    detail::run_ffmpeg(args, cancel_event);
}

// Pairs the n-th start with the n-th end and shifts both by `offset`. With offset 60, a silence
// from 1.5 to 2.25 becomes 61.5 to 62.25. The pattern accepts a minus sign because a reported
// start can lie slightly below zero.
std::vector<Silence> detail::parse_silences(const QString& error_text, double offset) {
    static const QRegularExpression start_re(QStringLiteral("silence_start:\\s*(-?[\\d.]+)"));
    static const QRegularExpression end_re(QStringLiteral("silence_end:\\s*(-?[\\d.]+)"));
    std::vector<double> starts;
    std::vector<double> ends;
    for (auto it = start_re.globalMatch(error_text); it.hasNext();) starts.push_back(it.next().captured(1).toDouble());
    for (auto it = end_re.globalMatch(error_text); it.hasNext();) ends.push_back(it.next().captured(1).toDouble());
    std::vector<Silence> result;
    // A silence whose end was not reported has no partner and is left out.
    const std::size_t n = std::min(starts.size(), ends.size());
    for (std::size_t i = 0; i < n; ++i) result.push_back({starts[i] + offset, ends[i] + offset});
    return result;
}

// The null output writes no file; silencedetect reports on the error output. Seeking before the
// input makes its times count from the window's start, hence window_start as the offset. The exit
// code is not looked at, so a file that ffmpeg cannot open gives an empty list.
std::vector<Silence> find_silences(const QString& wav_path, double window_start, double window_duration,
                                   double noise_db, double min_silence_duration, const CancelEvent* cancel_event) {
    const QString filter = QStringLiteral("silencedetect=noise=%1dB:d=%2")
                               .arg(format_number(noise_db), format_number(min_silence_duration));
    const ProcessOutput out =
        detail::run_ffmpeg_process({QStringLiteral("-ss"), format_number(window_start), QStringLiteral("-i"), wav_path,
                                    QStringLiteral("-t"), format_number(window_duration), QStringLiteral("-af"), filter,
                                    QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                                   cancel_event);
    return detail::parse_silences(out.error_text, window_start);
}

// ---- WAV files ------------------------------------------------------------------------------

namespace {

// The bytes go through unsigned char first, since a signed char of 0x80 or more would fill the
// upper bits with ones. 80 3E 00 00 gives 16000.
quint32 le32(const char* p) {
    return static_cast<quint32>(static_cast<unsigned char>(p[0])) |
           static_cast<quint32>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<quint32>(static_cast<unsigned char>(p[2])) << 16 |
           static_cast<quint32>(static_cast<unsigned char>(p[3])) << 24;
}
quint16 le16(const char* p) {
    return static_cast<quint16>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

// KSDATAFORMAT_SUBTYPE_PCM after its first two bytes (the format tag 1).
constexpr unsigned char kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

}  // namespace

// Walks the chunks up to "data" and returns the format, the samples' offset and the frame count
// without reading any samples. Damaged or non-PCM content throws WavFormatError; a file that
// cannot be opened throws OsError.
WavInfo read_wav_info(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(system_failure_message(QStringLiteral("ファイルを開けません"), path, file.errorString()));
    const auto not_pcm = [&](const QString& why) {
        return WavFormatError(QStringLiteral("PCM形式のWAVファイルではありません(%1): %2").arg(why, path));
    };
    char header[12];
    if (file.read(header, 12) != 12 || std::memcmp(header + 8, "WAVE", 4) != 0)
        throw not_pcm(QStringLiteral("RIFF/WAVE ではない"));
    // RF64 (files past 4 GB; BW64 is the same layout) keeps the true data size in its ds64 chunk
    // and 0xFFFFFFFF in the data chunk's own size field.
    const bool rf64 = std::memcmp(header, "RF64", 4) == 0 || std::memcmp(header, "BW64", 4) == 0;
    if (!rf64 && std::memcmp(header, "RIFF", 4) != 0) throw not_pcm(QStringLiteral("RIFF/WAVE ではない"));
    // A chunk's body is read no further than the file goes, so that a damaged size cannot make the
    // reader allocate gigabytes for bytes that are not there (the short result is refused below).
    const auto read_body = [&](quint32 size) {
        return file.read(std::min<qint64>(size, std::max<qint64>(0, file.size() - file.pos())));
    };
    std::optional<quint64> ds64_data_size;
    WavInfo info;
    bool have_fmt = false;
    for (;;) {
        char chunk[8];
        // Each round consumes at least these 8 bytes, so a damaged file runs out here instead of
        // looping forever.
        if (file.read(chunk, 8) != 8) throw not_pcm(QStringLiteral("data チャンクがない"));
        const quint32 size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) throw not_pcm(QStringLiteral("fmt チャンクが短い"));
            const QByteArray fmt = read_body(size);
            if (fmt.size() != static_cast<qsizetype>(size)) throw not_pcm(QStringLiteral("fmt チャンクが途切れている"));
            const quint16 tag = le16(fmt.constData());
            bool pcm = tag == 1;
            if (tag == 0xFFFE) {
                // In the extensible form the real format tag opens the 16-byte sub-format GUID at
                // offset 24, which is why 40 bytes are needed. A float file carries another tag
                // there and is refused.
                pcm = size >= 40 && le16(fmt.constData() + 24) == 1 &&
                      std::memcmp(fmt.constData() + 26, kPcmGuidTail, sizeof kPcmGuidTail) == 0;
            }
            if (!pcm) throw not_pcm(QStringLiteral("整数PCMではない"));
            info.channels = le16(fmt.constData() + 2);
            info.sample_rate = static_cast<int>(le32(fmt.constData() + 4));
            // Rounds up to whole bytes: 16 bits give 2, 20 and 24 give 3. Zero is refused below
            // because the frame count divides by this.
            info.sample_width = (le16(fmt.constData() + 14) + 7) / 8;
            if (info.channels < 1 || info.sample_width < 1)
                throw not_pcm(QStringLiteral("チャンネル数かサンプル幅が0"));
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The frame size comes from "fmt ", so the data size could not be turned into frames
            // without it.
            if (!have_fmt) throw not_pcm(QStringLiteral("fmt チャンクが data より後ろ"));
            info.data_offset = file.pos();
            // An incomplete last frame is dropped: 10 bytes of 4-byte frames count as 2.
            info.frames = detail::wav_data_size(size, ds64_data_size, file.size() - info.data_offset) /
                          (static_cast<qint64>(info.channels) * info.sample_width);
            return info;
        } else if (rf64 && std::memcmp(chunk, "ds64", 4) == 0) {
            if (size < 24) throw not_pcm(QStringLiteral("ds64 チャンクが短い"));
            const QByteArray ds64 = read_body(size);
            if (ds64.size() != static_cast<qsizetype>(size))
                throw not_pcm(QStringLiteral("ds64 チャンクが途切れている"));
            // The 64-bit data size follows the 8-byte RIFF size and is stored low half first.
            ds64_data_size = static_cast<quint64>(le32(ds64.constData() + 8)) |
                             static_cast<quint64>(le32(ds64.constData() + 12)) << 32;
        } else {
            // Chunks are padded to an even length, so a body of 5 bytes takes 6. The sum is 64-bit
            // because pos() is, so a size near 4 GiB does not wrap.
            if (!file.seek(file.pos() + size + (size & 1))) throw not_pcm(QStringLiteral("チャンクが途切れている"));
            continue;
        }
        // Skips the pad byte after a body that was read; the skipping branch has already counted
        // its own.
        if (size & 1) file.seek(file.pos() + 1);
    }
}

namespace detail {

// Decides how many bytes of samples to believe. A size of 1000 with 2000 bytes left gives 1000,
// which keeps trailing chunks out of the audio; with 600 left it gives 600.
qint64 wav_data_size(quint32 chunk_size, std::optional<quint64> ds64_data_size, qint64 available) {
    available = std::max<qint64>(available, 0);
    qint64 size = chunk_size;
    if (chunk_size == 0xFFFFFFFFu && ds64_data_size) {
        // Limited before the cast, so a huge unsigned value cannot turn negative and pass the
        // final min.
        size = static_cast<qint64>(std::min<quint64>(*ds64_data_size, std::numeric_limits<qint64>::max()));
    } else if (chunk_size == 0xFFFFFFFFu || available > static_cast<qint64>(0xFFFFFFFFu)) {
        // Unknown length (a writer that could not go back to the header, a pipe), or more samples
        // than a 32-bit size can count: the header was capped or wrapped, and the samples run to
        // the end of the file.
        size = available;
    }
    // A header that promises more than the file holds (a cut-off copy) gets what is there.
    return std::min(size, available);
}

}  // namespace detail

namespace {

// The recognition recording opened at its samples: 16 kHz mono 16-bit PCM, else the messages
// read_whisper_wav documents.
struct OpenedWhisperWav {
    // Held by pointer because a QFile can be neither copied nor moved, while this struct is
    // returned and its file handed on.
    std::unique_ptr<QFile> file;
    qint64 data_offset = 0;
    qint64 frames = 0;  // what the header says, capped at what the file holds
};

OpenedWhisperWav open_whisper_wav(const QString& path) {
    const WavInfo info = read_wav_info(path);
    if (info.channels != 1 || info.sample_width != 2 || info.sample_rate != 16000) {
        throw OperationFailure(QStringLiteral("文字起こし用wavの形式が想定と違います(ch, byte, Hz)=(%1, %2, %3): %4")
                                   .arg(info.channels)
                                   .arg(info.sample_width)
                                   .arg(info.sample_rate)
                                   .arg(path));
    }
    OpenedWhisperWav opened;
    opened.file = std::make_unique<QFile>(path);
    QFile& file = *opened.file;
    if (!file.open(QIODevice::ReadOnly) || !file.seek(info.data_offset))
        throw OsError(QStringLiteral("ファイルを開けません: %1 (%2)").arg(path, file.errorString()));
    // A header that claims more than the file holds must not make us allocate for frames that
    // cannot come.
    const qint64 present = std::max<qint64>(0, (file.size() - info.data_offset) / 2);
    opened.data_offset = info.data_offset;
    opened.frames = std::min(info.frames, present);
    return opened;
}

void to_floats(const char* bytes, qint64 count, float* out) {
    for (qint64 i = 0; i < count; ++i) {
        // The cast to qint16 restores the sign: FF FF reads as 65535 and becomes -1. The results
        // run from -1.0 to just below 1.0.
        const auto value = static_cast<qint16>(le16(bytes + 2 * i));
        out[i] = static_cast<float>(value) / 32768.0f;  // exact: a power of two
    }
}

}  // namespace

std::vector<float> read_whisper_wav(const QString& path, const CancelEvent* cancel_event) {
    OpenedWhisperWav opened = open_whisper_wav(path);
    QFile& file = *opened.file;
    // The one allocation is of what the header says, capped at what is there.
    const qint64 frames = opened.frames;
    std::vector<float> samples(static_cast<std::size_t>(frames));
    // Sized for one block, or less for a short recording. With no frames the loop is skipped and
    // the result is empty.
    std::vector<char> block(static_cast<std::size_t>(std::min<qint64>(frames, WHISPER_CHUNK_FRAMES)) * 2);
    qint64 position = 0;
    while (position < frames) {
        throw_if_cancelled(cancel_event);
        const qint64 want = std::min<qint64>(WHISPER_CHUNK_FRAMES, frames - position);
        const qint64 got = file.read(block.data(), want * 2) / 2;
        // At the end of the file or on a read error the loop stops, and the caller gets the
        // samples read so far.
        if (got <= 0) break;
        to_floats(block.data(), got, samples.data() + position);
        position += got;
    }
    throw_if_cancelled(cancel_event);
    samples.resize(static_cast<std::size_t>(position));  // shrinks in place, no second allocation
    return samples;
}

WhisperWavReader::WhisperWavReader(const QString& path) : path_(path) {
    OpenedWhisperWav opened = open_whisper_wav(path);
    file_ = std::move(opened.file);
    data_offset_ = opened.data_offset;
    frames_ = opened.frames;
}

WhisperWavReader::~WhisperWavReader() = default;

// Moves the file position and reuses bytes_, so one reader must not be used from several threads
// at once.
void WhisperWavReader::read(qint64 first, std::span<float> out) {
    const auto count = static_cast<qint64>(out.size());
    if (count == 0) return;
    // Checked, not clamped: a range outside the recording is a caller's mistake. frames_between
    // gives ranges that pass.
    if (first < 0 || first + count > frames_) throw std::out_of_range("WhisperWavReader::read outside the recording");
    bytes_.resize(static_cast<std::size_t>(count) * 2);
    // A short read is an error here, unlike in read_whisper_wav, because the caller's span has a
    // fixed size to fill.
    if (!file_->seek(data_offset_ + first * 2) || file_->read(bytes_.data(), count * 2) != count * 2)
        throw OsError(system_failure_message(QStringLiteral("ファイルを読めません"), path_, file_->errorString()));
    to_floats(bytes_.data(), count, out.data());
}

std::pair<qint64, qint64> WhisperWavReader::frames_between(double start, double end) const {
    // Rounds to the nearest frame and clamps to the recording. The end is clamped from `from`
    // upwards, so a reversed range is empty, not negative: 1.0 to 1.5 gives 16000 and 24000, 2.0
    // to 1.0 gives 32000 twice.
    const qint64 from = std::clamp<qint64>(std::llround(start * 16000.0), 0, frames_);
    return {from, std::clamp<qint64>(std::llround(end * 16000.0), from, frames_)};
}

// A range that reaches past the end yields fewer samples, possibly none.
std::vector<float> WhisperWavReader::read_between(double start, double end) {
    const auto [from, to] = frames_between(start, end);
    std::vector<float> samples(static_cast<std::size_t>(to - from));
    read(from, samples);
    return samples;
}

// A file that cannot be opened counts as no as well. The catch-all is needed because an exception
// leaving a noexcept function ends the program.
bool is_pcm_wav(const QString& path) noexcept {
    try {
        read_wav_info(path);
        return true;
    } catch (...) {
        return false;
    }
}

double get_wav_duration(const QString& wav_path) {
    const WavInfo info = read_wav_info(wav_path);
    // read_wav_info lets a zero rate through, so the divisor is checked here. A header rate too
    // large for int arrives negative and is refused as well.
    if (info.sample_rate <= 0)
        throw WavFormatError(QStringLiteral("サンプルレートが0のWAVファイルです: %1").arg(wav_path));
    return static_cast<double>(info.frames) / info.sample_rate;
}

// "Duration: 01:02:03.50" gives 3600 + 120 + 3.5 = 3723.5 seconds. "Duration: N/A" does not match
// and gives no value.
std::optional<double> detail::parse_duration(const QString& error_text) {
    static const QRegularExpression re(QStringLiteral("Duration:\\s*(\\d+):(\\d+):(\\d+(?:\\.\\d+)?)"));
    const auto m = re.match(error_text);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
}

// A PCM WAV is measured from its header, which starts no process and is exact to the frame. For
// other files ffmpeg's exit code is ignored, as a run without an output ends with an error even
// when the duration was printed.
double get_audio_duration(const QString& path, const CancelEvent* cancel_event) {
    if (is_pcm_wav(path)) return get_wav_duration(path);
    const ProcessOutput out = detail::run_ffmpeg_process({QStringLiteral("-i"), path}, cancel_event);
    const auto d = detail::parse_duration(out.error_text);
    if (!d) throw OperationFailure(QStringLiteral("音声の長さを取得できません: %1").arg(path));
    return *d;
}

}  // namespace hakowake
