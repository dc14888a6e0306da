/*
 * Turns a JSON document of platform blocks into a linked list of fixed-size name and value nodes.
 * RegisterList::load reads the file through loadPlatforms and passes the array to fromDocument,
 * which adds the chosen platform's registers with prepend. A file that cannot be opened gives no
 * list, while malformed content raises std::runtime_error.
 */
#include "readers/base/RegisterList.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "readers/base/ReaderBase.h"

namespace vorn::api {
namespace {

// A register value (the reader base's parser); a malformed file raises a runtime error.
std::uint32_t registerValue(const std::string& text) {
    // Both exceptions the parser throws derive from std::logic_error, so one handler converts them
    // and keeps their text.
    try {
        return parseRegisterValue(text);
    } catch (const std::logic_error& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace

void RegisterList::prepend(const std::string& name, std::uint32_t value) {
    auto node = std::make_unique<KeyValueNode>();
    // The copy below brings no terminator; the zeroed field supplies it. The name must therefore
    // be shorter than the field, which fromDocument checks before calling.
    std::memset(node.get(), 0, sizeof(KeyValueNode));
    std::memcpy(node->name, name.data(), name.size());
    node->value = value;
    // Links to the node added before, so adding A, B, C gives C -> B -> A with the head at the
    // back of nodes_. The links do not own; nodes_ does.
    node->next = nodes_.empty() ? nullptr : nodes_.back().get();
    nodes_.push_back(std::move(node));
}

bool RegisterList::loadPlatforms(const std::filesystem::path& file, nlohmann::json& platforms) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(e.what());
    }
    if (document.is_null()) throw std::runtime_error("Json object is null");
    if (!document.is_object() || !document.contains("Platforms"))
        throw std::runtime_error("Platforms key does not exist");
    if (!document["Platforms"].is_array())
        throw std::runtime_error("Platforms key value is not in required format");
    platforms = std::move(document["Platforms"]);
    return true;
}

std::optional<RegisterList> RegisterList::load(const std::filesystem::path& file,
                                               const std::string& platformName) {
    nlohmann::json platforms;
    if (!loadPlatforms(file, platforms)) return std::nullopt;
    return fromDocument(nlohmann::json{{"Platforms", std::move(platforms)}}, platformName);
}

RegisterList RegisterList::fromDocument(const nlohmann::json& document, const std::string& platformName,
                                        LongKeys longKeys) {
    if (!document.is_object() || !document.contains("Platforms"))
        throw std::runtime_error("Platforms key does not exist");
    const nlohmann::json& platforms = document["Platforms"];
    if (!platforms.is_array()) throw std::runtime_error("Platforms key value is not in required format");

    RegisterList list;
    std::string current;
    for (const auto& block : platforms) {
        if (!block.is_object()) continue;
        // A block without a name belongs to the last platform named before it. Several blocks may
        // match and all of them add to the list; when none does, the list comes back empty without
        // an error.
        if (const auto name = block.find("PlatformName"); name != block.end() && name->is_string())
            current = name->get<std::string>();
        if (current != platformName) continue;
        const auto registers = block.find("Registers");
        if (registers == block.end() || !registers->is_object()) continue;
        for (const auto& [name, value] : registers->items()) {
            // The library's name field holds 63 characters and a terminator.
            if (name.size() >= sizeof(KeyValueNode::name)) {
                // Decided before the value is looked at, so a skipped register's value is never
                // parsed.
                if (longKeys == LongKeys::Refuse)
                    throw std::runtime_error("Register name is too long: " + name);
                list.skipped_.push_back(name);
                continue;
            }
            // Bare JSON numbers are refused because the text is read as hexadecimal: "10" means
            // 16.
            if (!value.is_string())
                throw std::runtime_error("Register value of " + name + " is not text: " + value.dump());
            list.prepend(name, registerValue(value.get<std::string>()));
        }
    }
    return list;
}

}  // namespace vorn::api
