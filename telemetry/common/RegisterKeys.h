#pragma once
// A library's register map with the caller's overrides: each library lists its keys once (name,
// default value, field) and builds its map from them and the caller's key/value list.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "telemetry/common/KeyValueNode.h"

namespace telemetry {

template <class Registers>
struct RegisterKey {
    const char* key;
    std::uint32_t defaultValue;
    std::uint32_t Registers::*field;  // null for a key that is accepted and stored nowhere
};

// Every field at its key's default (fields without a key read 0), then each node of `list` whose
// name is a key sets that key's field; keys are compared in the table's order and unknown names
// are ignored.
template <class Registers, std::size_t N>
void ApplyRegisterKeys(const RegisterKey<Registers> (&keys)[N], const KeyValueNode* list,
                       Registers* registers) {
    *registers = Registers{};
    for (const RegisterKey<Registers>& key : keys) {
        if (key.field != nullptr) registers->*key.field = key.defaultValue;
    }
    for (const KeyValueNode* node = list; node != nullptr; node = node->next) {
        // The name is a fixed array; compare no further than its end, even without a terminator.
        const std::size_t length = strnlen(node->name, sizeof(node->name));
        for (const RegisterKey<Registers>& key : keys) {
            if (std::strlen(key.key) == length && std::memcmp(key.key, node->name, length) == 0) {
                if (key.field != nullptr) registers->*key.field = node->value;
                break;
            }
        }
    }
}

}  // namespace telemetry
