// Reader of model.bin, the weights file of a CTranslate2 model directory: a header, then named
// variables (shape, element type, raw little-endian bytes), then aliases between names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "asr/engine_only.h"

namespace hakowake::asr {

enum class DType : std::uint8_t { f32 = 0, i8 = 1, i16 = 2, i32 = 3, f16 = 4, bf16 = 5 };

std::size_t dtype_size(DType t);
std::string dtype_name(DType t);

struct VariableHeader {
    std::string name;
    DType dtype = DType::f32;
    std::vector<std::int64_t> shape;  // empty for a scalar
    std::uint64_t bytes = 0;

    std::int64_t elements() const;
};

struct ModelFileSummary {
    std::uint32_t binary_version = 0;
    std::string model_type;
    std::uint32_t model_revision = 0;
    std::uint32_t variables = 0;
    std::vector<std::pair<std::string, std::string>> aliases;  // (alias, target)
};

// Streams the variables of `path` to `visit` in file order; `data` holds the variable's bytes
// and is valid during the call only. Every inconsistency (truncation, impossible sizes, unknown
// types, bytes after the end) throws ModelError naming the file, the byte offset and the variable,
// as does a model type other than `expected_type` (unless that is empty), before any variable.
ModelFileSummary read_model_file(const std::filesystem::path& path,
                                 const std::function<void(const VariableHeader&, const std::uint8_t* data)>& visit,
                                 const std::string& expected_type = {});

// IEEE half and bfloat16 to float.
float half_to_float(std::uint16_t h);
float bfloat16_to_float(std::uint16_t h);

}  // namespace hakowake::asr
