#include "app/SolverFeatures.h"

#include <exception>
#include <stdexcept>

#include "app/AppHelpers.h"

namespace vorn {

SolverFeatures::SolverFeatures(const std::filesystem::path& searchRoot) {
    try {
        nlohmann::json document;
        readJsonFile(kFileName, document, searchRoot);
        if (document.is_object()) {
            const auto it = document.find("Data");
            if (it != document.end()) data = *it;
        }
    } catch (const std::exception& e) {
        // What the loader caught rides along nested, for a caller that names it in its own words.
        std::throw_with_nested(std::runtime_error(e.what()));
    }
}

}  // namespace vorn
