/*
 * Decodes a module value's raw bytes in one forward pass into a shape string and a list of
 * elements sorted by name. Fields checks the opcode ahead of each value, and readVectorSet() takes
 * the header, the optional projection and then the counted elements, after which the bytes must
 * end. The first error stops the pass and is returned with empty content.
 */
#include "verify/vector_set.h"

#include <algorithm>

#include "snapshot/snapshot_reader.h"

namespace {

constexpr uint64_t kOpUint = 2;
constexpr uint64_t kOpString = 5;
constexpr uint64_t kHasProjection = 1;
constexpr uint64_t kHasAttributes = 2;

class Fields {
  public:
    explicit Fields(std::string_view raw) : src_(raw), r_(src_, "vector set", 0) {
        r_.setChecksum(false);
    }

    Error uint(uint64_t& v) {
        if (Error e = op(kOpUint)) return e;
        return r_.readLen(v);
    }
    Error string(std::string& s) {
        if (Error e = op(kOpString)) return e;
        return r_.readString(s);
    }
    Error end() {
        // The closing opcode must be 0 and nothing may follow it; starting from 1 means only a
        // value actually read can pass.
        uint64_t eof = 1;
        if (Error e = r_.readLen(eof)) return e;
        if (eof != 0 || src_.remaining() != 0) return r_.fail("bytes after the vector set");
        return {};
    }
    Error typeId() {
        uint64_t id;
        return r_.readLen(id);
    }

  private:
    Error op(uint64_t want) {
        uint64_t got;
        if (Error e = r_.readLen(got)) return e;
        if (got != want) return r_.fail("unexpected field opcode " + std::to_string(got));
        return {};
    }

    // Declared before r_, whose constructor takes it, since members are initialized in declaration
    // order.
    ViewSource src_;
    SnapshotReader r_;
};

// One element: its name, attributes when the set has any, vector, then its node's parameters,
// of which only the last (the norm and quantization range) is the element's own.
Error element(Fields& f, bool attributes, VectorSetContent::Element& out) {
    std::string s;
    if (Error e = f.string(out.name)) return e;
    if (attributes) {
        if (Error e = f.string(s)) return e;
        // The length prefix keeps attributes and vector apart: "a" and "bc" give 1:a2:bc, "ab" and
        // "c" give 2:ab1:c.
        out.rest += std::to_string(s.size()) + ":" + s;
    }
    if (Error e = f.string(s)) return e;
    out.rest += std::to_string(s.size()) + ":" + s;
    uint64_t params = 0, p = 0;
    if (Error e = f.uint(params)) return e;
    // Each read overwrites p, so parameters 7, 9, 4 leave "/4" in rest, and a node with none
    // leaves "/0".
    for (uint64_t i = 0; i < params; ++i)
        if (Error e = f.uint(p)) return e;
    out.rest.append("/").append(std::to_string(p));
    return {};
}

}  // namespace

Result<VectorSetContent> readVectorSet(std::string_view raw) {
    Fields f(raw);
    VectorSetContent c;
    uint64_t dim = 0, count = 0, config = 0, flags = 0;
    if (Error e = f.typeId()) return {{}, e};
    // The pointers are listed in the order the fields are stored, so they cannot be rearranged.
    for (uint64_t* v : {&dim, &count, &config, &flags})
        if (Error e = f.uint(*v)) return {{}, e};
    // The count is not part of the shape, since the number of elements already shows it.
    c.shape = std::to_string(dim) + "/" + std::to_string(config) + "/" + std::to_string(flags);
    if (flags & kHasProjection) {
        uint64_t input = 0;
        std::string matrix;
        if (Error e = f.uint(input)) return {{}, e};
        if (Error e = f.string(matrix)) return {{}, e};
        c.shape.append("/").append(std::to_string(input)).append(":").append(matrix);
    }
    for (uint64_t i = 0; i < count; ++i) {
        VectorSetContent::Element el;
        if (Error e = element(f, flags & kHasAttributes, el)) return {{}, e};
        c.elements.push_back(std::move(el));
    }
    if (Error e = f.end()) return {{}, e};
    std::sort(c.elements.begin(), c.elements.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return {std::move(c), {}};
}
