#include <utility>

#include "engine/EngineCmdHandler.h"

namespace vorn {

AlertCmdHandler::AlertCmdHandler(std::shared_ptr<CommonController> controller)
    : EngineCmdHandler(std::move(controller), FeatureConsumer::Alert) {
    bind("AddToAlertList", &CommonController::AddToAlertListRequest);
    bind("RemoveFromAlertList", &CommonController::RemoveFromAlertListRequest);
    bind("StartAlert", &CommonController::StartAlertRequest);
    bind("StopAlert", &CommonController::StopAlertRequest);
    bind("GetParamType", &CommonController::GetParamTypeRequest);
    bind("UpdateAlertList", &CommonController::UpdateAlertListRequest);
    bind("GetAlertFileName", &CommonController::GetAlertFileNameRequest);
    bind("LoadAlertsData", &CommonController::LoadAlertsDataRequest);
}

}  // namespace vorn
