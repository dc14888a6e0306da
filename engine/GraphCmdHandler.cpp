#include <utility>

#include "engine/EngineCmdHandler.h"

namespace vorn {

GraphCmdHandler::GraphCmdHandler(std::shared_ptr<CommonController> controller)
    : EngineCmdHandler(std::move(controller), FeatureConsumer::Graph) {
    bind("AddParamToGraph1", &CommonController::AddParamToGraphRequest);
    bind("AddParamToGraph2", &CommonController::AddParamToGraph2Request);
    bind("RemoveParamFromGraph1", &CommonController::RemoveParamFromGraphRequest);
    bind("RemoveParamFromGraph2", &CommonController::RemoveParamFromGraph2Request);
    bind("StartGraph1", &CommonController::StartGraphRequest);
    bind("StartGraph2", &CommonController::StartGraph2Request);
    bind("StopGraph1", &CommonController::StopGraphRequest);
    bind("GetGraphPoints", &CommonController::GetGraphPointsRequest);
    bind("LoadGraph2File", &CommonController::LoadGraph2FileRequest);
    bind("GetGraph2Details", &CommonController::GetGraph2DetailsRequest);
}

}  // namespace vorn
