#pragma once
// The Windows services of the platform layer, in one include.
#include "platform/win/Files.h"
#include "platform/win/FirmwareTables.h"
#include "platform/win/Handles.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Paths.h"
#include "platform/win/Processes.h"
#include "platform/win/Processors.h"
#include "platform/win/Registry.h"
#include "platform/win/ServiceManager.h"
#include "platform/win/SystemInfo.h"
#include "platform/win/WideText.h"
#include "platform/win/WinTypes.h"
