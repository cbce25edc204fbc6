/*
 * Adds up elapsed nanoseconds per stage in one process-wide array of atomics, behind a global
 * on/off flag. enter_stage admits one timer at a time per thread through a thread-local mark, and
 * leave_stage clears that mark and books the time, so the two must be called in pairs. Threads
 * that time stages at once add into the same sums.
 */
#include "asr/stage_timer.h"

#include <array>
#include <atomic>

namespace hakowake::asr {

namespace {

std::atomic<bool> counting{false};
std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Stage::count)> sums{};
thread_local bool timing_here = false;  // a timer runs on this thread

}  // namespace

const char* stage_name(Stage s) {
    switch (s) {
        case Stage::features:
            return "features";
        case Stage::voice_filter:
            return "voice_filter";
        case Stage::encoder_conv:
            return "encoder_conv";
        case Stage::encoder_matmul:
            return "encoder_matmul";
        case Stage::encoder_attention:
            return "encoder_attention";
        case Stage::encoder_norm:
            return "encoder_norm";
        case Stage::encoder_gelu:
            return "encoder_gelu";
        case Stage::encoder_other:
            return "encoder_other";
        case Stage::cross_kv:
            return "cross_kv";
        case Stage::decoder_matmul:
            return "decoder_matmul";
        case Stage::decoder_self_attention:
            return "decoder_self_attention";
        case Stage::decoder_cross_attention:
            return "decoder_cross_attention";
        case Stage::decoder_norm:
            return "decoder_norm";
        case Stage::decoder_gelu:
            return "decoder_gelu";
        case Stage::decoder_other:
            return "decoder_other";
        case Stage::projection:
            return "projection";
        case Stage::token_choice:
            return "token_choice";
        case Stage::alignment:
            return "alignment";
        case Stage::count:
            break;
    }
    return "?";
}

// The sums are cleared on switching off too, so read them with stage_seconds first. A timer still
// running at this moment adds its whole time afterwards.
void stage_timing(bool on) {
    for (auto& s : sums) s.store(0, std::memory_order_relaxed);
    counting.store(on, std::memory_order_relaxed);
}

// 2,500,000,000 stored nanoseconds give 2.5. Stage::count has no slot in the array and must not be
// passed.
double stage_seconds(Stage s) {
    return static_cast<double>(sums[static_cast<std::size_t>(s)].load(std::memory_order_relaxed)) * 1e-9;
}

bool enter_stage() {
    if (!counting.load(std::memory_order_relaxed) || timing_here) return false;
    timing_here = true;
    return true;
}

void leave_stage(Stage s, std::int64_t nanoseconds) {
    timing_here = false;
    sums[static_cast<std::size_t>(s)].fetch_add(nanoseconds, std::memory_order_relaxed);
}

}  // namespace hakowake::asr
