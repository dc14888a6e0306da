/*
 * Fills the graph handler's command table, leaving lookup and the call to the base class.
 */
#include <utility>

#include "app/CommandTable.h"
#include "engine/EngineCmdHandler.h"

namespace vorn {

GraphCmdHandler::GraphCmdHandler(std::shared_ptr<CommonController> controller)
    : EngineCmdHandler(std::move(controller), FeatureConsumer::Graph) {
    bind(command::AddParamToGraph1, &CommonController::AddParamToGraphRequest);
    bind(command::AddParamToGraph2, &CommonController::AddParamToGraph2Request);
    bind(command::RemoveParamFromGraph1, &CommonController::RemoveParamFromGraphRequest);
    // Works on the live graph like the binding above, but takes the whole argument as one uid,
    // where the other splits it into a list.
    bind(command::RemoveParamFromGraph2, &CommonController::RemoveParamFromGraph2Request);
    bind(command::StartGraph1, &CommonController::StartGraphRequest);
    bind(command::StartGraph2, &CommonController::StartGraph2Request);
    bind(command::StopGraph1, &CommonController::StopGraphRequest);
    bind(command::GetGraphPoints, &CommonController::GetGraphPointsRequest);
    bind(command::LoadGraph2File, &CommonController::LoadGraph2FileRequest);
    bind(command::GetGraph2Details, &CommonController::GetGraph2DetailsRequest);
}

}  // namespace vorn
