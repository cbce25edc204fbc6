// The speech engine's internal access to a loaded model and to the batched recognition's stages,
// for the engine itself and its tests; not part of the public face.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "asr/model.h"
#include "asr/whisper.h"

namespace hakowake::asr::detail {

// A stretch of the samples, [start, end) in samples at 16 kHz.
struct SampleSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Times in the speech that the voice filter kept (its spans joined, silence removed) mapped
// back to the recording, as faster-whisper's SpeechTimestampsMap does it.
class SpeechTimeMap {
public:
    SpeechTimeMap() = default;
    SpeechTimeMap(const std::vector<SampleSpan>& spans, int sampling_rate);

    // The span a time of the joined speech falls in; `is_end` takes a time that ends a span
    // exactly as that span's.
    std::size_t span_index(double time, bool is_end = false) const;
    // The recording's time (rounded to 0.01 s) of a time in the joined speech.
    double original_time(double time, std::optional<std::size_t> span = std::nullopt, bool is_end = false) const;

private:
    int sampling_rate_ = 16000;
    std::vector<std::int64_t> span_end_sample_;  // in the joined speech
    std::vector<double> silence_before_;         // seconds removed before each span
};

struct Internals {
    static const Model& model(const WhisperModel& m) { return *m.model_; }
    static std::shared_ptr<Model> shared_model(const WhisperModel& m) { return m.model_; }
    static Transcription make(std::unique_ptr<Transcription::State> state);
};

inline const Model& model_of(const WhisperModel& m) { return Internals::model(m); }

// The batched recognition after its voice filter: `chunks`, each a list of spans of `samples`
// joined, recognised `options.batch_size` at a time (options.voice_filter is not looked at).
Transcription transcribe_chunks(const WhisperModel& model, std::span<const float> samples,
                                std::vector<std::vector<SampleSpan>> chunks, const BatchedOptions& options,
                                std::function<bool()> stop = {});

// The decoder's prompt of the batched recognition: previous text, start sequence, no timestamps.
std::vector<int> batched_prompt(const Model& model, const std::string& language, const std::string& initial_prompt);

}  // namespace hakowake::asr::detail
