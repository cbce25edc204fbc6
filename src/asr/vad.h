// Voice activity: the Silero VAD v6 network (its weights read from the ONNX file faster-whisper
// ships) computed by our own code, the speech spans found from its probabilities, and the
// joining of spans into chunks of at most 30 s with the way back from a chunk's time to the
// recording's, all as faster-whisper's batched pipeline does them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "asr/engine_only.h"
#include "asr/whisper.h"

namespace hakowake::asr {

constexpr int VAD_SAMPLE_RATE = 16000;
constexpr int VAD_WINDOW_SAMPLES = 512;  // one probability per 32 ms
constexpr int VAD_CONTEXT_SAMPLES = 64;  // the end of the previous window, seen again

struct VadOptions {
    float threshold = 0.5f;             // speech from this probability
    float neg_threshold = -1;           // silence below this; negative: max(threshold - 0.15, 0.01)
    int min_speech_duration_ms = 0;     // shorter speech is dropped
    float max_speech_duration_s = 30;   // longer speech is split (the batched pipeline's value)
    int min_silence_duration_ms = 160;  // shorter silence does not end speech (the batched pipeline's value)
    int speech_pad_ms = 400;            // added to both sides of each span
};

class SileroVad {
public:
    // Reads the weights of silero_vad_v6.onnx; throws ModelError naming the file and the fault
    // when it cannot be read or is not that network.
    static SileroVad load(const std::filesystem::path& onnx);

    SileroVad(SileroVad&&) noexcept;
    SileroVad& operator=(SileroVad&&) noexcept;
    ~SileroVad();

    // The speech probability of every 512-sample window of `samples` (16 kHz mono), the samples
    // being padded with zeros to the next multiple of 512 as the reference pads them: always by
    // at least one sample, so there are samples.size() / 512 + 1 windows. Each window is seen
    // with the last 64 samples of the one before (zeros before the first), and the last
    // window's own last 64 samples are seen as zeros, as the reference feeds its model.
    // `go_on`, when given, is asked after every block of windows with the share of the samples
    // done so far; when it answers false the pass ends and nothing is returned.
    std::vector<float> speech_probabilities(std::span<const float> samples,
                                            const std::function<bool(double)>& go_on = {}) const;
    // The same over samples read block by block (a block of windows at a time, in order).
    std::vector<float> speech_probabilities(const SampleSource& samples,
                                            const std::function<bool(double)>& go_on = {}) const;

    struct Weights;

private:
    explicit SileroVad(std::unique_ptr<Weights> weights);
    std::unique_ptr<Weights> weights_;
};

// A stretch of speech in samples of the recording (16 kHz), end exclusive.
struct SpeechSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
    // Where the voice filter heard the speech begin, before the padding was added (start <=
    // onset); -1 when not known (spans given from elsewhere).
    std::int64_t onset = -1;
};

// The speech spans of `samples`, padded and joined as faster-whisper's get_speech_timestamps does.
// `go_on` as for speech_probabilities; no spans when it stopped the pass.
std::vector<SpeechSpan> get_speech_timestamps(std::span<const float> samples, const SileroVad& vad,
                                              const VadOptions& options = {},
                                              const std::function<bool(double)>& go_on = {});
std::vector<SpeechSpan> get_speech_timestamps(const SampleSource& samples, const SileroVad& vad,
                                              const VadOptions& options = {},
                                              const std::function<bool(double)>& go_on = {});
// The same from probabilities already computed (one per window, as speech_probabilities gives them).
std::vector<SpeechSpan> speech_timestamps_from_probabilities(std::span<const float> probabilities,
                                                             std::int64_t sample_count, const VadOptions& options = {});

// One piece of audio for the recogniser: the spans' samples laid end to end. start and end are
// samples on the time line of all speech laid end to end (the silence between spans removed),
// so start / 16000 is the chunk's offset and (end - start) / 16000 its duration in seconds.
struct SpeechChunk {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<SpeechSpan> spans;  // in the recording
};

// Joins consecutive spans while the chunk stays within max_chunk_seconds, as faster-whisper's
// collect_chunks does: no spans give one empty chunk, and a span that alone is longer than the
// limit gives an empty chunk before it (the reference does the same).
std::vector<SpeechChunk> merge_speech_chunks(const std::vector<SpeechSpan>& spans, double max_chunk_seconds = 30);

// The chunk's audio: its spans' samples of `samples`, end to end (chunk.end - chunk.start values).
std::vector<float> collect_chunk_audio(std::span<const float> samples, const SpeechChunk& chunk);

// From a time on the speech-only time line (a chunk's offset plus a time inside the chunk) back to
// the recording, as faster-whisper's SpeechTimestampsMap does: each span shifted by the silence
// removed before it, times rounded to 0.01 s.
class SpeechTimestampsMap {
public:
    explicit SpeechTimestampsMap(const std::vector<SpeechSpan>& spans, int sample_rate = VAD_SAMPLE_RATE,
                                 int time_precision = 2);

    // The span a time belongs to; with is_end, a time that is exactly a span's end stays in that span.
    std::size_t chunk_index(double time, bool is_end = false) const;
    double original_time(double time, std::size_t index) const;
    double original_time(double time, bool is_end = false) const {
        return original_time(time, chunk_index(time, is_end));
    }
    // A word's start and end, both through the span that holds their midpoint (so that a word
    // never straddles removed silence), as faster-whisper restores word times.
    std::pair<double, double> original_word_times(double start, double end) const {
        const std::size_t index = chunk_index((start + end) / 2);
        return {original_time(start, index), original_time(end, index)};
    }
    bool empty() const { return chunk_end_sample_.empty(); }

private:
    int sample_rate_;
    int time_precision_;
    std::vector<std::int64_t> chunk_end_sample_;
    std::vector<double> total_silence_before_;
};

namespace detail {
// Python's round(x, digits): correctly rounded on the exact binary value, ties to even.
double round_decimal(double x, int digits);
}  // namespace detail

}  // namespace hakowake::asr
