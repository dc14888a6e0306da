/*
 * Ties the alert commands to the controller. Constructing the handler passes the controller to the
 * base class under the Alert consumer, then binds each command to the CommonController method that
 * serves it; a new alert command needs its own line there.
 */
#include <utility>

#include "app/CommandTable.h"
#include "engine/EngineCmdHandler.h"

namespace vorn {

AlertCmdHandler::AlertCmdHandler(std::shared_ptr<CommonController> controller)
    : EngineCmdHandler(std::move(controller), FeatureConsumer::Alert) {
    bind(command::AddToAlertList, &CommonController::AddToAlertListRequest);
    bind(command::RemoveFromAlertList, &CommonController::RemoveFromAlertListRequest);
    bind(command::StartAlert, &CommonController::StartAlertRequest);
    bind(command::StopAlert, &CommonController::StopAlertRequest);
    bind(command::GetParamType, &CommonController::GetParamTypeRequest);
    bind(command::UpdateAlertList, &CommonController::UpdateAlertListRequest);
    bind(command::GetAlertFileName, &CommonController::GetAlertFileNameRequest);
    bind(command::LoadAlertsData, &CommonController::LoadAlertsDataRequest);
}

}  // namespace vorn
