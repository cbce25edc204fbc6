// A small reader of ONNX model files (protocol-buffer encoded): the graph's nodes with their
// attributes, its inputs and outputs, and its stored tensors, enough to run a known network with
// our own code. Tensors stored outside the file and sparse tensors are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "asr/engine_only.h"

namespace hakowake::asr {

// The element types of ONNX tensors that this reader keeps (the values of TensorProto.DataType).
enum class OnnxType : std::int32_t { float32 = 1, int32 = 6, int64 = 7, float64 = 11 };

struct OnnxTensor {
    std::string name;
    std::int32_t data_type = 0;  // an OnnxType value, or another the reader does not convert
    std::vector<std::int64_t> dims;
    std::vector<float> floats;       // float32 and float64 data
    std::vector<std::int64_t> ints;  // int32 and int64 data

    std::int64_t elements() const;  // product of dims (1 for a scalar)
};

struct OnnxAttribute {
    enum class Kind : std::int32_t {
        undefined = 0,
        f = 1,
        i = 2,
        s = 3,
        tensor = 4,
        graph = 5,
        floats = 6,
        ints = 7,
        strings = 8,
        tensors = 9,
        graphs = 10
    };
    std::string name;
    Kind kind = Kind::undefined;
    float f = 0;
    std::int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    std::optional<OnnxTensor> tensor;
};

struct OnnxNode {
    std::string name;
    std::string op_type;
    std::string domain;
    std::vector<std::string> inputs;  // an empty name stands for an omitted optional input
    std::vector<std::string> outputs;
    std::vector<OnnxAttribute> attributes;

    const OnnxAttribute* attribute(const std::string& name) const;
};

struct OnnxGraph {
    std::string name;
    std::vector<OnnxNode> nodes;
    std::vector<OnnxTensor> initializers;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;

    const OnnxTensor* initializer(const std::string& name) const;
};

struct OnnxModel {
    std::int64_t ir_version = 0;
    std::string producer_name;
    std::vector<std::pair<std::string, std::int64_t>> opsets;  // (domain, version)
    OnnxGraph graph;
};

// Reads `path`. A missing, truncated or otherwise damaged file, or one whose tensors lie in
// other files, throws ModelError naming the file and the fault.
OnnxModel read_onnx(const std::filesystem::path& path);

// The same for bytes already in memory; `source` names them in messages.
OnnxModel parse_onnx(const std::uint8_t* data, std::size_t size, const std::string& source);

}  // namespace hakowake::asr
