// Fuzz target: the reader of the speech model's weights file (model.bin).
#include <cstdint>

#include "asr/model_file.h"
#include "asr/whisper.h"
#include "fuzz_support.h"

using namespace hakowake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = fuzz::write_scratch("model.bin", data, size);
    std::uint64_t seen = 0;
    try {
        const auto summary = asr::read_model_file(path, [&](const asr::VariableHeader& h, const std::uint8_t* values) {
            FUZZ_CHECK(h.bytes == static_cast<std::uint64_t>(h.elements()) * asr::dtype_size(h.dtype));
            FUZZ_CHECK(h.bytes <= size);
            fuzz::touch(values, h.bytes);
            seen += h.bytes;
        });
        FUZZ_CHECK(seen <= size);
        for (const auto& [alias, target] : summary.aliases) FUZZ_CHECK(alias.size() + target.size() <= size);
    } catch (const asr::ModelError&) {
        // The refusal every damaged file must end in.
    }
    return 0;
}
