#pragma once
// The feature trees' monitor tree view as the monitoring engine's monitor tree.

#include <memory>

#include "engine/MonitorTree.h"

namespace vorn {

class MonitorTreeView;

class MonitorTreeAdapter : public IMonitorTreeView {
  public:
    explicit MonitorTreeAdapter(std::unique_ptr<MonitorTreeView> view);
    ~MonitorTreeAdapter() override;

    std::int32_t CreateTreeView(nlohmann::json workspace, std::vector<std::string> flags) override;
    // Copies every node of the view's data set, so that the index outlives a rebuilt tree.
    std::int32_t buildIndex(MonitorIndex& index) override;
    std::string getTreeString() override;
    nlohmann::json getTableHeader() override;
    nlohmann::json getSystemData() override;
    nlohmann::json getCommonData() override;
    std::set<std::int32_t> getMonitorSelection() override;
    std::map<std::int32_t, std::int32_t> getCheckedSets() override;
    // The alert names of the leaves that the loaded workspace's alerts name, each to its uid token.
    nlohmann::json getStaticData() override;

  private:
    std::unique_ptr<MonitorTreeView> view_;
};

// The monitor tree over the readers, on the platform of the process.
std::shared_ptr<IMonitorTreeView> makeMonitorTree(const ReaderMap& readers);

}  // namespace vorn
