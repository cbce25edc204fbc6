// Included first by every engine header but whisper.h: the engine's stages are reachable only from
// the engine itself and from the targets that link hakowake_asr_internal (its tests and benchmarks).
// Every library shares the include root src/, so the build refuses the others here instead.
#pragma once

#ifndef HAKOWAKE_ASR_INTERNALS
#error "an engine-internal header: include asr/whisper.h (tests and benchmarks link hakowake_asr_internal)"
#endif
