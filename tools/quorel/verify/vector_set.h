#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// What a Redis 8 vector set holds, from its module value's raw bytes (the module type ID, then
// each saved field led by its opcode): the dimension, quantization and links per node, the
// projection, then every element with its attributes, its vector and the vector's norm. The
// graph's links are left out: two servers that hold the same elements link them differently.
struct VectorSetContent {
    std::string shape;  // dimension, quantization, links per node, flags, projection
    struct Element {
        std::string name;
        std::string rest;  // attributes, vector, norm
    };
    std::vector<Element> elements;  // by name
};
[[nodiscard]] Result<VectorSetContent> readVectorSet(std::string_view raw);
