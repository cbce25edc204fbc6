// The speech engine's internal access to a loaded model and to the batched recognition's stages,
// for the engine itself and its tests; not part of the public face.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "asr/engine_only.h"
#include "asr/model.h"
#include "asr/vad.h"
#include "asr/whisper.h"

namespace hakowake::asr::detail {

struct Internals {
    static const Model& model(const WhisperModel& m) { return *m.model_; }
    static std::shared_ptr<Model> shared_model(const WhisperModel& m) { return m.model_; }
    static Transcription make(std::unique_ptr<Transcription::State> state);
};

inline const Model& model_of(const WhisperModel& m) { return Internals::model(m); }

// The batched recognition after its voice filter: `chunks`, each a list of spans of `samples`
// joined, recognised `options.batch_size` at a time (options.voice_filter is not looked at).
Transcription transcribe_chunks(const WhisperModel& model, std::span<const float> samples,
                                const std::vector<std::vector<SpeechSpan>>& chunks, const BatchedOptions& options,
                                std::function<bool()> stop = {});

// The voice filter's settings in the terms of the VAD module.
VadOptions vad_options(const VoiceFilterOptions& options);

// The decoder's prompt of the batched recognition: previous text, start sequence, no timestamps.
std::vector<int> batched_prompt(const Model& model, const std::string& language, const std::string& initial_prompt);

// The alignment's time line begins with the chunk, so a word that opens a span of speech can be
// timed inside the voice filter's padding, before anything was heard. Such a word (its start
// before the onset of the span that holds its middle) starts at that onset instead, but never
// after its own end. `spans` are a chunk's, on the recording; spans without an onset are left.
void clamp_to_speech_onsets(std::vector<Word>& words, std::span<const SpeechSpan> spans, int sample_rate);

}  // namespace hakowake::asr::detail
