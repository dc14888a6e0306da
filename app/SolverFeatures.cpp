#include "app/SolverFeatures.h"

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
        throw std::runtime_error(e.what());
    }
}

}  // namespace vorn
