// Fixtures for tests that use the real ffmpeg and real files: a fresh temporary folder per test,
// audio generated with ffmpeg's lavfi sources, and Japanese speech made with Open JTalk.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <mutex>

namespace hakowake::test {

// A fresh temporary folder, removed when the test ends.
class TempDirTest : public ::testing::Test {
protected:
    QTemporaryDir temp_;
    QString path(const QString& name) const { return temp_.filePath(name); }
};

// Report lines collected from any thread; read `lines` once the work has ended.
struct ReportRecorder {
    std::mutex mutex;
    QStringList lines;
    std::function<void(const QString&)> callback() {
        return [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
    }
};

// Runs the real ffmpeg (from the build's resource folder) with `args`; fails the test on error.
void run_ffmpeg(const QStringList& args);

// Writes `seconds` of audio made from a lavfi source expression, e.g.
// make_audio(p, "sine=frequency=440", 10, 8000, 1) or with an extra "-c:a" argument list.
void make_audio(const QString& out_path, const QString& lavfi_source, double seconds, int sample_rate = 8000,
                int channels = 1, const QStringList& codec_args = {});

// Tone with silences: `pattern` lists (seconds, is_silence) stretches in order.
void make_tone_with_gaps(const QString& out_path, const std::vector<std::pair<double, bool>>& pattern,
                         int sample_rate = 8000);

// Japanese speech for `text` from Open JTalk, as a WAV at the voice's own rate (48 kHz mono).
void speak_japanese(const QString& text, const QString& out_wav_path);

// Writes `content` to `path`, making missing parent folders; fails the test when it cannot.
void write_file(const QString& path, const QByteArray& content);
// The whole content of `path`, or nothing when it cannot be read.
QByteArray read_file(const QString& path);

// Files in `dir` whose names start with `prefix` (hidden ones included).
QStringList entries_with_prefix(const QString& dir, const QString& prefix);

// Interleaved samples of a 16-bit PCM WAV; fails the test for any other file.
std::vector<qint16> read_pcm16(const QString& wav_path);

// Peak level of [start, start + duration) of any audio file in dBFS (duration < 0: to the end);
// -200 for digital silence.
double max_volume_db(const QString& path, double start = 0.0, double duration = -1.0);

// "size,md5" of every audio packet of a file as stored (no decoding), in order.
QStringList packet_hashes(const QString& path);

}  // namespace hakowake::test
