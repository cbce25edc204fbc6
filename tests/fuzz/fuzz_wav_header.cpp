// Fuzz target: the WAV header reader and the recognition recording's sample reader.
#include <cstdint>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "fuzz_support.h"

using namespace hakowake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = QString::fromStdString(fuzz::write_scratch("input.wav", data, size).string());
    try {
        const WavInfo info = read_wav_info(path);
        FUZZ_CHECK(info.channels >= 1 && info.sample_width >= 1);
        FUZZ_CHECK(info.data_offset >= 12 && info.data_offset <= static_cast<qint64>(size));
        FUZZ_CHECK(info.frames >= 0);
        FUZZ_CHECK(info.frames * info.channels * info.sample_width <= static_cast<qint64>(size) - info.data_offset);
    } catch (const WavFormatError&) {
    }
    try {
        const std::vector<float> samples = read_whisper_wav(path);
        FUZZ_CHECK(samples.size() <= size / 2);
        for (float s : samples) FUZZ_CHECK(s >= -1.0f && s < 1.0f);
    } catch (const WavFormatError&) {
    } catch (const OperationFailure&) {
        // Another layout than 16 kHz mono 16-bit, said in words.
    }
    return 0;
}
