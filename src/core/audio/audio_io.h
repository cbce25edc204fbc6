// Every audio operation, done by the ffmpeg program run as a child process: the child-process
// runner with cancellation, extraction, cutting, silence detection, durations and the WAV tests.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/cancel_event.h"

class QFile;

namespace hakowake {

// ---- Child processes ------------------------------------------------------------------------

struct ProcessOutput {
    int exit_code = 0;
    QString error_text;  // the whole error output, UTF-8 decoded, line ends normalised to "\n"
};

struct ProcessOptions {
    // Extra environment for the child, for data that a fixed script reads (never the command line).
    std::vector<std::pair<QString, QString>> extra_environment;
};

namespace detail {
// Runs `cmd` (program first; no shell), draining its error output continuously and polling the
// cancel event every 0.1 s. A set event kills the child and raises ProcessCancelled once the child
// has exited. A program that cannot be started raises OsError.
ProcessOutput run_process(const QStringList& cmd, const CancelEvent* cancel_event = nullptr,
                          const ProcessOptions& options = {});
}  // namespace detail

// ---- ffmpeg ---------------------------------------------------------------------------------

// The application's resource folder: "resources" next to the executable, unless overridden.
QString resource_dir();
// Test hook: points the resource folder elsewhere (an empty text restores the default).
void set_resource_dir_override(const QString& dir);

// Full path of the ffmpeg program inside the resource folder; raises OperationFailure when no
// regular file is there.
QString ffmpeg_path();

namespace detail {
ProcessOutput run_ffmpeg_process(const QStringList& args, const CancelEvent* cancel_event = nullptr);
// As run_ffmpeg_process, but a non-zero exit raises OperationFailure with the tail of the output.
void run_ffmpeg(const QStringList& args, const CancelEvent* cancel_event = nullptr);
}  // namespace detail

// Seconds or a filter value as the shortest plain decimal that reads back as the same double,
// an integral value keeping one decimal (4680.0, 12.34, -30.0, 0.3).
QString format_number(double value);

namespace detail {
// The "[ 'a', 'b' ]" rendering of an argument list used in the ffmpeg failure message.
QString format_args(const QStringList& args);
}  // namespace detail

void extract_full_quality_audio(const QString& video_path, const QString& out_wav_path,
                                const CancelEvent* cancel_event = nullptr);
void extract_whisper_audio(const QString& video_path, const QString& out_wav_path,
                           const CancelEvent* cancel_event = nullptr);
void cut_segment(const QString& src_wav_path, const QString& out_wav_path, double start, double end,
                 const CancelEvent* cancel_event = nullptr);
void cut_segment_copy(const QString& src_path, const QString& out_path, double start, double end,
                      const CancelEvent* cancel_event = nullptr);

namespace detail {
// "-rf64 auto" for a WAV output: past 4 GiB (6.8 hours of 48 kHz stereo) the plain RIFF header cannot
// hold the size, and ffmpeg then writes RF64 instead of a broken file. Empty for other outputs.
QStringList large_wav_args(const QString& out_path);
}  // namespace detail

namespace detail {
// Encoder arguments for outputs that are never stream-copied (".ogg", ".flac"); empty otherwise.
QStringList concat_reencode_args(const QString& out_path);
}  // namespace detail

constexpr double SILENCE_NOISE_DB_DEFAULT = -30.0;
constexpr double SILENCE_MIN_DURATION_DEFAULT = 0.3;

struct Silence {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const Silence&) const = default;
};

// Silences inside [window_start, window_start + window_duration), in times of the whole file.
// The exit code is not examined: a run that fails yields no silences.
std::vector<Silence> find_silences(const QString& wav_path, double window_start, double window_duration,
                                   double noise_db = SILENCE_NOISE_DB_DEFAULT,
                                   double min_silence_duration = SILENCE_MIN_DURATION_DEFAULT,
                                   const CancelEvent* cancel_event = nullptr);

namespace detail {
// Pairs the silence_start / silence_end reports of ffmpeg's output and shifts them by `offset`.
std::vector<Silence> parse_silences(const QString& error_text, double offset);
}  // namespace detail

// ---- WAV files ------------------------------------------------------------------------------

struct WavInfo {
    int channels = 0;
    int sample_width = 0;  // bytes per sample
    int sample_rate = 0;
    qint64 frames = 0;       // from the data chunk's size (RF64: ds64's; unknown size: to the end)
    qint64 data_offset = 0;  // where the samples begin
};

// Reads the header of a PCM WAV (integer PCM, tag 1 or extensible with the PCM sub-format; RIFF or RF64).
// Raises WavFormatError for anything else and OsError for a file that cannot be opened.
WavInfo read_wav_info(const QString& path);

namespace detail {
// The byte count of a data chunk: its 32-bit size, or the "ds64" size when that reads 0xFFFFFFFF,
// checked against the `available` bytes after the chunk's header. A size of 0xFFFFFFFF without
// ds64, or a data region too long for 32 bits, runs to the end of the file; never more than it holds.
qint64 wav_data_size(quint32 chunk_size, std::optional<quint64> ds64_data_size, qint64 available);
}  // namespace detail

bool is_pcm_wav(const QString& path) noexcept;

// Frames read per block by read_whisper_wav: 60 seconds at 16 kHz.
constexpr qint64 WHISPER_CHUNK_FRAMES = 960000;

// The samples of the recognition recording (16 kHz mono 16-bit PCM) as floats, each value / 32768.
// Another layout raises OperationFailure naming it as (channels, bytes, Hz); a file that is not a
// PCM WAV raises WavFormatError. Reads in blocks of WHISPER_CHUNK_FRAMES into one array of the
// header's length, testing the cancel event before every block and once after the last; a file
// that ends early gives the samples present.
std::vector<float> read_whisper_wav(const QString& path, const CancelEvent* cancel_event = nullptr);

// The recognition recording kept on disk and read stretch by stretch, so that a recognition holds
// only what it works on: the same checks and messages as read_whisper_wav when opened (a file that
// ends early has the samples present), the same values when read.
class WhisperWavReader {
public:
    explicit WhisperWavReader(const QString& path);
    WhisperWavReader(const WhisperWavReader&) = delete;
    WhisperWavReader& operator=(const WhisperWavReader&) = delete;
    ~WhisperWavReader();

    qint64 frames() const { return frames_; }
    double duration() const { return static_cast<double>(frames_) / 16000.0; }
    // Samples [first, first + out.size()), which must lie inside the recording; OsError when the
    // file cannot be read there (it changed since it was opened).
    void read(qint64 first, std::span<float> out);
    // The frames [first, last) from `start` to `end` seconds, both clamped to the recording.
    std::pair<qint64, qint64> frames_between(double start, double end) const;
    // The samples from `start` to `end` seconds, both clamped to the recording.
    std::vector<float> read_between(double start, double end);

private:
    QString path_;
    std::unique_ptr<QFile> file_;
    qint64 data_offset_ = 0;
    qint64 frames_ = 0;
    std::vector<char> bytes_;
};
double get_wav_duration(const QString& wav_path);

namespace detail {
// Duration from ffmpeg's description ("Duration: hh:mm:ss.ff"), absent without a match.
std::optional<double> parse_duration(const QString& error_text);
}  // namespace detail
double get_audio_duration(const QString& path, const CancelEvent* cancel_event = nullptr);

// ---- Formats, conversion and joining --------------------------------------------------------

// Codec, sample rate and channel count of the first audio stream of a file.
struct AudioFormat {
    QString codec;        // decoder name as ffmpeg prints it ("pcm_s16le", "mp3", "aac", ...)
    int sample_rate = 0;  // Hz
    int channels = 0;
    bool operator==(const AudioFormat&) const = default;
};

// "AudioFormat(codec='mp3', sample_rate=44100, channels=2)", for messages.
QString to_text(const AudioFormat& fmt);

namespace detail {
std::optional<AudioFormat> parse_audio_format(const QString& stderr_text);
}  // namespace detail
std::optional<AudioFormat> probe_audio_format(const QString& path, const CancelEvent* cancel_event = nullptr);

struct MediaProbe {
    std::optional<double> duration;
    std::optional<AudioFormat> format;
};
// Duration and format from one ffmpeg run.
MediaProbe probe_media(const QString& path, const CancelEvent* cancel_event = nullptr);

namespace detail {
// The PCM codec that keeps the precision of the first audio stream described in `stderr_text`:
// "pcm_s24le" for "s32 (24 bit)", "pcm_s32le" for other 32-bit integers, else "pcm_s16le".
QString parse_pcm_codec(const QString& stderr_text);
QString pcm_codec_for(const QString& path, const CancelEvent* cancel_event = nullptr);
}  // namespace detail

void convert_wav_format(const QString& src_path, const QString& out_path, int sample_rate, int channels,
                        const CancelEvent* cancel_event = nullptr);
void convert_audio_to_format(const QString& src_path, const QString& out_path, const AudioFormat& fmt,
                             const CancelEvent* cancel_event = nullptr, bool normalize = false);
void make_matching_silence(const QString& reference_path, const QString& out_path, double seconds,
                           const CancelEvent* cancel_event = nullptr);
void add_lead_silence(const QString& src_wav_path, const QString& out_wav_path, double silence_seconds,
                      const CancelEvent* cancel_event = nullptr);
void concat_stream_copy(const QStringList& paths, const QString& out_path, const QString& work_dir,
                        const CancelEvent* cancel_event = nullptr);
namespace detail {
void concat_via_pcm(const QStringList& paths, const QString& out_path, const QString& work_dir,
                    const CancelEvent* cancel_event = nullptr);
}  // namespace detail
void concat_wavs(const QStringList& wav_paths, const QString& out_wav_path, const QString& work_dir,
                 const CancelEvent* cancel_event = nullptr);
void append_audio_clip(const QString& base_path, const QString& clip_path, const QString& out_path,
                       const CancelEvent* cancel_event = nullptr);

// ---- Speech synthesis -----------------------------------------------------------------------

// Speaks `text` into a WAV file at `out_wav_path` with the platform's synthesizer.
// A synthesizer failure raises OperationFailure "音声合成に失敗しました: ...".
void synthesize_speech(const QString& text, const QString& out_wav_path, const CancelEvent* cancel_event = nullptr);

#ifndef _WIN32
namespace detail {
// Open JTalk with the given program (a name on the search path or a full path), dictionary folder
// and voice file; synthesize_speech passes the installed ones. A missing part, a failed run or an
// output that is not a WAV raises OperationFailure "音声合成に失敗しました: ...".
void synthesize_open_jtalk(const QString& text, const QString& out_wav_path, const CancelEvent* cancel_event,
                           const QString& program, const QString& dictionary_dir, const QString& voice_file);
}  // namespace detail
#endif

}  // namespace hakowake
