/*
 * Finds an option's value list by a linear scan for its exact text and tests a value against it;
 * an option without a list allows no value.
 */
#include "app/constants/CliOptionValueLists.h"

#include <algorithm>

namespace vorn {

const CliOptionValueList* findCliOptionValueList(std::string_view option) {
    for (const auto& list : CliOptionValueLists) {
        if (list.option == option) return &list;
    }
    return nullptr;
}

bool isAllowedCliOptionValue(std::string_view option, std::string_view value) {
    const auto* list = findCliOptionValueList(option);
    return list != nullptr && std::ranges::find(list->values, value) != list->values.end();
}

}  // namespace vorn
