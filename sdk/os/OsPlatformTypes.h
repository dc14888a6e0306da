#pragma once
// Records of the platform that the OS layer's signatures carry.

#include "platform/win/Processes.h"
#include "platform/win/Processors.h"
#include "platform/win/Registry.h"

using GROUP_AFFINITY = vorn::win::GROUP_AFFINITY;
using HKEY = vorn::win::HKEY;
using PROCESS_INFORMATION = vorn::win::PROCESS_INFORMATION;
