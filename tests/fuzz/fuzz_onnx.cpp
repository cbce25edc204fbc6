// Fuzz target: the reader of the voice filter's ONNX model.
#include <cstdint>

#include "asr/onnx_reader.h"
#include "asr/whisper.h"
#include "fuzz_support.h"

using namespace hakowake;

namespace {

void check_tensor(const asr::OnnxTensor& t) {
    // Converted values must agree with the dimensions they claim.
    if (!t.floats.empty()) FUZZ_CHECK(static_cast<std::int64_t>(t.floats.size()) == t.elements());
    if (!t.ints.empty()) FUZZ_CHECK(static_cast<std::int64_t>(t.ints.size()) == t.elements());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const asr::OnnxModel model = asr::parse_onnx(data, size, "fuzz input");
        for (const auto& t : model.graph.initializers) check_tensor(t);
        for (const auto& node : model.graph.nodes)
            for (const auto& a : node.attributes)
                if (a.tensor) check_tensor(*a.tensor);
    } catch (const asr::ModelError&) {
        // The refusal every damaged file must end in.
    }
    return 0;
}
