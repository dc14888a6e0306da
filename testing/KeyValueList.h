/*
 * Keeps the nodes in one vector and links them by pointers into it, so the chain from head() is
 * valid only while the object lives.
 */
#pragma once
// A caller's key/value list built from name/value pairs, linked in the order given.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "telemetry/common/KeyValueNode.h"

namespace vorn::test {

struct KeyValueList {
    explicit KeyValueList(std::initializer_list<std::pair<const char*, std::uint32_t>> pairs)
        : nodes(pairs.size()) {
        std::size_t i = 0;
        for (const auto& [name, value] : pairs) {
            std::snprintf(nodes[i].name, sizeof(nodes[i].name), "%s", name);
            nodes[i].value = value;
            // The vector has its full size from the start, so these addresses stay put.
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            ++i;
        }
    }
    const KeyValueNode* head() const { return nodes.empty() ? nullptr : nodes.data(); }
    std::vector<KeyValueNode> nodes;
};

}  // namespace vorn::test
