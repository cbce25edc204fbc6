/*
 * Decodes an ONNX model by walking its protocol-buffer records directly, with no generated
 * classes. read_onnx loads the whole file and parse_onnx wraps the bytes in a Message; a nested
 * record becomes another Message over the same bytes, handed down from model to graph to nodes,
 * attributes and tensors. The parsers share one pattern: next() reads a key, then one call
 * consumes that record's value, by its type or with skip(). Inconsistent data throws ModelError
 * with the position in the file. The results are copies, so the bytes can go once parsing ends.
 */
#include "asr/onnx_reader.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include "asr/whisper.h"

namespace hakowake::asr {

static_assert(std::endian::native == std::endian::little);

namespace {

enum WireType : std::uint32_t { varint_type = 0, fixed64_type = 1, bytes_type = 2, fixed32_type = 5 };

// One protocol-buffer message: a run of (field number, wire type, value) records. Every read is
// bounded by the message's end, so a damaged length can only make the reader refuse, never
// read outside the bytes it was given.
class Message {
public:
    // file_start and source are handed on unchanged to each nested message, so that an error deep
    // inside still gives a position counted from the start of the file. source is kept as a
    // pointer and must outlive the message.
    Message(const std::uint8_t* begin, const std::uint8_t* end, const std::uint8_t* file_start,
            const std::string* source)
        : p_(begin), end_(end), file_start_(file_start), source_(source) {}

    bool at_end() const { return p_ == end_; }

    // Reads the next record's key; false at the end of the message.
    bool next() {
        if (at_end()) return false;
        // Errors point at the key of the current record rather than at a half-read value.
        field_start_ = p_;
        const std::uint64_t key = varint("a field key");
        // The low three bits of a key are the wire type and the rest the field number: 0x0a is 10,
        // so field 1 with wire type 2, a run of bytes.
        field_ = key >> 3;
        wire_ = static_cast<std::uint32_t>(key & 7);
        if (field_ == 0 || field_ > (1u << 29)) fail("field number " + std::to_string(field_) + " is impossible");
        if (wire_ != varint_type && wire_ != fixed64_type && wire_ != bytes_type && wire_ != fixed32_type)
            fail("field " + std::to_string(field_) + " has the unknown wire type " + std::to_string(wire_));
        return true;
    }

    std::uint64_t field() const { return field_; }
    std::uint32_t wire() const { return wire_; }

    // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xac 0x02
    // gives 0x2c + (2 << 7) = 44 + 256 = 300.
    std::uint64_t varint(const char* what) {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (p_ == end_) fail(std::string(what) + " runs past the end of its message");
            const std::uint8_t b = *p_++;
            // The tenth byte starts at bit 63, so only its lowest bit fits; a larger value would
            // lose bits or ask for an eleventh byte.
            if (shift == 63 && b > 1) fail(std::string(what) + " is a number longer than 64 bits");
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        fail(std::string(what) + " is a number longer than 64 bits");
    }

    // Negative numbers are stored as their 64-bit two's complement pattern, so -1 takes ten bytes
    // and the cast brings the sign back.
    std::int64_t int_value(const char* what) {
        expect(varint_type, what);
        return static_cast<std::int64_t>(varint(what));
    }

    float float_value(const char* what) {
        expect(fixed32_type, what);
        return fixed<float>(what);
    }

    // The bytes of a length-delimited field.
    Message sub(const char* what) {
        expect(bytes_type, what);
        const std::uint64_t n = varint(what);
        // Compares with the bytes left instead of computing p_ + n first, since a huge n would
        // form a pointer outside the buffer.
        if (n > static_cast<std::uint64_t>(end_ - p_))
            fail(std::string(what) + " claims " + std::to_string(n) + " bytes but its message holds only " +
                 std::to_string(end_ - p_));
        Message m(p_, p_ + n, file_start_, source_);
        // The parent moves past the nested message at once, so its own position is right even if
        // the nested one is never read to its end.
        p_ += n;
        return m;
    }

    std::string string(const char* what) {
        Message m = sub(what);
        return std::string(reinterpret_cast<const char*>(m.p_), static_cast<std::size_t>(m.end_ - m.p_));
    }

    const std::uint8_t* data() const { return p_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - p_); }

    // Repeated numbers, packed (one length-delimited record) or one record per value.
    void ints(std::vector<std::int64_t>& out, const char* what) {
        // Both forms append, so a list spread over several records ends up whole and in file
        // order. A packed run holds bare values without keys and is therefore read without next().
        if (wire_ == bytes_type) {
            Message m = sub(what);
            while (!m.at_end()) out.push_back(static_cast<std::int64_t>(m.varint(what)));
        } else {
            out.push_back(int_value(what));
        }
    }

    void floats(std::vector<float>& out, const char* what) {
        if (wire_ == bytes_type) {
            Message m = sub(what);
            if (m.size() % 4) fail(std::string(what) + " is not a whole number of floats");
            if (m.size() == 0) return;  // an empty packed field: no bytes, and memcpy takes no null pointer
            const std::size_t at = out.size();
            out.resize(at + m.size() / 4);
            std::memcpy(out.data() + at, m.p_, m.size());
        } else {
            out.push_back(float_value(what));
        }
    }

    // Doubles are narrowed to float so that tensors of both types share one list; precision beyond
    // a float is lost.
    void doubles(std::vector<float>& out, const char* what) {
        if (wire_ == bytes_type) {
            Message m = sub(what);
            if (m.size() % 8) fail(std::string(what) + " is not a whole number of doubles");
            while (!m.at_end()) out.push_back(static_cast<float>(m.fixed<double>(what)));
        } else {
            expect(fixed64_type, what);
            out.push_back(static_cast<float>(fixed<double>(what)));
        }
    }

    // Must consume exactly the current value, otherwise the next key would be read from the middle
    // of it. The default case can only be a run of bytes, as next() has refused other wire types.
    void skip() {
        switch (wire_) {
            case varint_type:
                varint("a skipped number");
                break;
            case fixed64_type:
                advance(8, "a skipped 64-bit value");
                break;
            case fixed32_type:
                advance(4, "a skipped 32-bit value");
                break;
            default:
                sub("a skipped field");
                break;
        }
    }

    [[noreturn]] void fail(const std::string& what) const {
        // A message from sub() that is used as a plain run of bytes has no current key, so the
        // read position stands in.
        const auto offset = (field_start_ ? field_start_ : p_) - file_start_;
        throw ModelError("the ONNX file " + *source_ + " is truncated or damaged at byte " + std::to_string(offset) +
                         ": " + what);
    }

    void expect(std::uint32_t wire, const char* what) const {
        if (wire_ != wire)
            fail(std::string(what) + " (field " + std::to_string(field_) + ") has the wire type " +
                 std::to_string(wire_) + " instead of " + std::to_string(wire));
    }

private:
    // Copies through memcpy because values in the file can lie at any alignment. advance() checks
    // the bounds first, which is why the copy reaches back from p_.
    template <typename T>
    T fixed(const char* what) {
        T v;
        advance(sizeof v, what);
        std::memcpy(&v, p_ - sizeof v, sizeof v);
        return v;
    }

    void advance(std::size_t n, const char* what) {
        if (n > static_cast<std::size_t>(end_ - p_)) fail(std::string(what) + " runs past the end of its message");
        p_ += n;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* file_start_;
    const std::string* source_;
    const std::uint8_t* field_start_ = nullptr;
    std::uint64_t field_ = 0;
    std::uint32_t wire_ = 0;
};

// A size of 0 marks a type whose values are not converted; parse_tensor then keeps the shape
// without the values.
std::size_t element_size(std::int32_t type) {
    switch (static_cast<OnnxType>(type)) {
        case OnnxType::float32:
        case OnnxType::int32:
            return 4;
        case OnnxType::int64:
        case OnnxType::float64:
            return 8;
    }
    return 0;
}

// Records may arrive in any order, so the loop only collects, and the checks wait until the type,
// the shape and the data are all known. For a converted type the values end up in one list, floats
// for both floating types and ints for both integer types, with as many values as the shape asks
// for.
OnnxTensor parse_tensor(Message m) {
    OnnxTensor t;
    const std::uint8_t* raw = nullptr;
    std::size_t raw_size = 0;
    bool has_raw = false;
    while (m.next()) {
        switch (m.field()) {
            case 1:
                m.ints(t.dims, "a tensor dimension");
                break;
            case 2:
                t.data_type = static_cast<std::int32_t>(m.int_value("a tensor's element type"));
                break;
            case 4:
                m.floats(t.floats, "float data");
                break;
            case 5:
            case 7:
                m.ints(t.ints, "integer data");
                break;
            case 8:
                t.name = m.string("a tensor name");
                break;
            case 9: {
                Message r = m.sub("raw tensor data");
                // Only a pointer into the file's bytes: the element type may still be unknown
                // here, so the conversion waits until after the loop.
                raw = r.data();
                raw_size = r.size();
                has_raw = true;
                break;
            }
            case 10:
                m.doubles(t.floats, "double data");
                break;
            case 13:
                m.fail("the tensor '" + t.name + "' keeps its data in another file");
            case 14:
                if (m.int_value("a tensor's data location") != 0)
                    m.fail("the tensor '" + t.name + "' keeps its data in another file");
                break;
            default:
                m.skip();
                break;
        }
    }
    // Has to come before the product, whose overflow test divides by d and holds for positive
    // values only.
    for (auto d : t.dims)
        if (d < 0) m.fail("the tensor '" + t.name + "' has the negative dimension " + std::to_string(d));
    // Without dimensions the count stays 1, a scalar; shape [2, 3, 4] gives 24, and a dimension of
    // 0 makes it 0.
    std::int64_t n = 1;
    for (auto d : t.dims) {
        if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d)
            m.fail("the tensor '" + t.name + "' has impossibly large dimensions");
        n *= d;
    }
    const std::size_t size = element_size(t.data_type);
    if (has_raw) {
        if (!t.floats.empty() || !t.ints.empty()) m.fail("the tensor '" + t.name + "' holds its data twice");
        if (size == 0) return t;  // an element type this reader does not convert: keep the shape only
        // Dividing the byte count avoids an overflow in n * size. For float32 of shape [2, 3], 24
        // bytes give 6; 25 bytes also divide to 6, which is why the remainder is tested too.
        if (static_cast<std::uint64_t>(n) != raw_size / size || raw_size % size)
            m.fail("the tensor '" + t.name + "' has " + std::to_string(raw_size) + " bytes of data for " +
                   std::to_string(n) + " elements");
        switch (static_cast<OnnxType>(t.data_type)) {
            case OnnxType::float32:
                t.floats.resize(static_cast<std::size_t>(n));
                std::memcpy(t.floats.data(), raw, raw_size);
                break;
            case OnnxType::float64:
                t.floats.resize(static_cast<std::size_t>(n));
                for (std::size_t k = 0; k < t.floats.size(); ++k) {
                    double v;
                    std::memcpy(&v, raw + 8 * k, 8);
                    t.floats[k] = static_cast<float>(v);
                }
                break;
            case OnnxType::int64:
                t.ints.resize(static_cast<std::size_t>(n));
                std::memcpy(t.ints.data(), raw, raw_size);
                break;
            case OnnxType::int32:
                t.ints.resize(static_cast<std::size_t>(n));
                for (std::size_t k = 0; k < t.ints.size(); ++k) {
                    std::int32_t v;
                    std::memcpy(&v, raw + 4 * k, 4);
                    t.ints[k] = v;
                }
                break;
        }
    } else if (size == 0) {
        // An element type this reader does not convert keeps its shape only, as with raw data: values
        // left in the shared integer field would not match the shape a caller checks.
        t.floats.clear();
        t.ints.clear();
    } else {
        // Values in the other kind's field would leave the kind the type promises empty.
        const bool floating = t.data_type == static_cast<std::int32_t>(OnnxType::float32) ||
                              t.data_type == static_cast<std::int32_t>(OnnxType::float64);
        if (floating ? !t.ints.empty() : !t.floats.empty())
            m.fail("the tensor '" + t.name + "' holds values of another type than its own");
        const std::size_t held = floating ? t.floats.size() : t.ints.size();
        // A tensor with no values at all passes only when one of its dimensions is 0.
        if (static_cast<std::uint64_t>(n) != held)
            m.fail("the tensor '" + t.name + "' has " + std::to_string(held) + " values for " + std::to_string(n) +
                   " elements");
    }
    return t;
}

OnnxAttribute parse_attribute(Message m) {
    OnnxAttribute a;
    while (m.next()) {
        switch (m.field()) {
            case 1:
                a.name = m.string("an attribute name");
                break;
            case 2:
                a.f = m.float_value("a float attribute");
                break;
            case 3:
                a.i = m.int_value("an integer attribute");
                break;
            case 4:
                a.s = m.string("a text attribute");
                break;
            case 5:
                a.tensor = parse_tensor(m.sub("a tensor attribute"));
                break;
            case 7:
                m.floats(a.floats, "a float list attribute");
                break;
            case 8:
                m.ints(a.ints, "an integer list attribute");
                break;
            case 20: {
                const auto kind = m.int_value("an attribute type");
                // Checked before the cast, so that a kind taken from the file is a number from 0
                // to 14.
                if (kind < 0 || kind > 14)
                    m.fail("the attribute '" + a.name + "' has the unknown type " + std::to_string(kind));
                a.kind = static_cast<OnnxAttribute::Kind>(kind);
                break;
            }
            default:
                m.skip();
                break;  // subgraphs and lists of texts or tensors: not needed here
        }
    }
    return a;
}

// Inputs and outputs keep their file order because an operator tells its operands apart by
// position; an omitted optional input is an empty name and still takes its place.
OnnxNode parse_node(Message m) {
    OnnxNode n;
    while (m.next()) {
        switch (m.field()) {
            case 1:
                n.inputs.push_back(m.string("a node input"));
                break;
            case 2:
                n.outputs.push_back(m.string("a node output"));
                break;
            case 3:
                n.name = m.string("a node name");
                break;
            case 4:
                n.op_type = m.string("a node operator");
                break;
            case 5:
                n.attributes.push_back(parse_attribute(m.sub("a node attribute")));
                break;
            case 7:
                n.domain = m.string("a node domain");
                break;
            default:
                m.skip();
                break;
        }
    }
    return n;
}

// Reads a graph input or output for its name; other fields are skipped, and the result is empty if
// there is no name.
std::string value_info_name(Message m) {
    std::string name;
    while (m.next()) {
        if (m.field() == 1)
            name = m.string("a value name");
        else
            m.skip();
    }
    return name;
}

// Nodes, inputs and outputs keep file order. Initializers are converted here in full, so one
// damaged tensor refuses the whole model.
OnnxGraph parse_graph(Message m) {
    OnnxGraph g;
    while (m.next()) {
        switch (m.field()) {
            case 1:
                g.nodes.push_back(parse_node(m.sub("a node")));
                break;
            case 2:
                g.name = m.string("the graph name");
                break;
            case 5:
                g.initializers.push_back(parse_tensor(m.sub("an initializer")));
                break;
            case 11:
                g.inputs.push_back(value_info_name(m.sub("a graph input")));
                break;
            case 12:
                g.outputs.push_back(value_info_name(m.sub("a graph output")));
                break;
            case 15:
                m.fail("the graph holds sparse initializers, which this reader does not support");
            default:
                m.skip();
                break;
        }
    }
    return g;
}

}  // namespace

// Counts from the shape alone. For an element type that is not converted both value lists are
// empty although this may be larger than 0, so check the list's size before indexing by it.
std::int64_t OnnxTensor::elements() const {
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
}

// Linear search; the first match wins and null means not found. The pointer refers into
// attributes, so it ends with the node or when that vector is changed. OnnxGraph::initializer
// works the same way.
const OnnxAttribute* OnnxNode::attribute(const std::string& attribute_name) const {
    for (const auto& a : attributes)
        if (a.name == attribute_name) return &a;
    return nullptr;
}

const OnnxTensor* OnnxGraph::initializer(const std::string& tensor_name) const {
    for (const auto& t : initializers)
        if (t.name == tensor_name) return &t;
    return nullptr;
}

OnnxModel parse_onnx(const std::uint8_t* data, std::size_t size, const std::string& source) {
    Message m(data, data + size, data, &source);
    OnnxModel model;
    // A separate flag, because a graph with nothing in it still counts as one.
    bool has_graph = false;
    while (m.next()) {
        switch (m.field()) {
            case 1:
                model.ir_version = m.int_value("the format version");
                break;
            case 2:
                model.producer_name = m.string("the producer name");
                break;
            case 7:
                if (has_graph) m.fail("the model holds two graphs");
                model.graph = parse_graph(m.sub("the graph"));
                has_graph = true;
                break;
            case 8: {
                Message o = m.sub("an operator set");
                std::pair<std::string, std::int64_t> opset;
                while (o.next()) {
                    if (o.field() == 1)
                        opset.first = o.string("an operator set domain");
                    else if (o.field() == 2)
                        opset.second = o.int_value("an operator set version");
                    else
                        o.skip();
                }
                model.opsets.push_back(opset);
                break;
            }
            default:
                m.skip();
                break;
        }
    }
    // Bytes of another kind can happen to parse as records that are all skipped, so these two
    // fields are demanded at the end, when their order no longer matters.
    if (model.ir_version <= 0) m.fail("no format version (is this an ONNX file?)");
    if (!has_graph) m.fail("no graph (is this an ONNX file?)");
    return model;
}

OnnxModel read_onnx(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError("cannot open the ONNX file " + path.string());
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw ModelError("cannot read the size of the ONNX file " + path.string() + ": " + ec.message());
    if (size == 0) throw ModelError("the ONNX file " + path.string() + " is empty");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ModelError("cannot read the ONNX file " + path.string());
    // bytes is freed on return, which works because the model holds copies; the temporary path
    // string lives until the call is over, as the messages need.
    return parse_onnx(bytes.data(), bytes.size(), path.string());
}

}  // namespace hakowake::asr
