// Wall time of the engine's stages, summed only while a benchmark has switched the counting on:
// otherwise a StageTimer is one test of a flag. Times are taken on the calling thread, which
// waits for the pool's workers, so that a stage's time holds its workers' idle ends as well.
#pragma once

#include <chrono>
#include <cstdint>

#include "asr/engine_only.h"

namespace hakowake::asr {

enum class Stage : int {
    features,
    voice_filter,
    encoder_conv,
    encoder_matmul,
    encoder_attention,
    encoder_norm,
    encoder_gelu,
    encoder_other,  // positions, residual sums, copies
    cross_kv,       // the product giving the decoder its keys and values of the encoder output
    decoder_matmul,
    decoder_self_attention,
    decoder_cross_attention,
    decoder_norm,
    decoder_gelu,
    decoder_other,  // embeddings, cache copies and conversions, residual sums
    projection,     // hidden states onto the vocabulary
    token_choice,   // suppression, the best token, its log-probability
    alignment,      // word times
    count,
};

const char* stage_name(Stage s);

// Switches the counting on or off and clears the sums.
void stage_timing(bool on);
// Seconds summed for `s` since the counting was switched on.
double stage_seconds(Stage s);

// True when counting is on and no timer runs on this thread: a stage inside another (a product
// of the word alignment) is the outer stage's time, counted once.
bool enter_stage();
void leave_stage(Stage s, std::int64_t nanoseconds);

class StageTimer {
public:
    explicit StageTimer(Stage s) : stage_(s) { start(); }
    ~StageTimer() { stop(); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

    // Ends this stage's time here, and starts counting `next` from now on.
    void next(Stage next) {
        stop();
        stage_ = next;
        start();
    }

    // Ends this stage's time here.
    void stop() {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        leave_stage(stage_, std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
        on_ = false;
    }

private:
    void start() {
        on_ = enter_stage();
        if (on_) start_ = std::chrono::steady_clock::now();
    }

    Stage stage_;
    bool on_ = false;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace hakowake::asr
