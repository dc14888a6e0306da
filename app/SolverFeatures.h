#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace vorn {

// The solver's feature list from "solver_features.json": "Data" is an array of components, each
// {"TreeItemName": <name>, "Treelist": [{"AnalysisName": <analysis>}, ...]}.
struct SolverFeatures {
    static constexpr const char* kFileName = "solver_features.json";

    // Loads the file found by name below the folder (the working folder). Throws
    // std::runtime_error with the text of the error met while loading or reading.
    explicit SolverFeatures(const std::filesystem::path& searchRoot = ".");

    // The file's "Data" member; null when it has none.
    nlohmann::json data;
};

}  // namespace vorn
