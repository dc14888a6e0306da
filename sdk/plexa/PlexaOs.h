// The OS layer of the hardware access library: the driver service lifecycle, the functions that
// build driver request records and send them, and the firmware-table and thread services.
// The operations of Plexa.h check their arguments and call these.
#pragma once

#include <cstdint>

#include "sdk/plexa/Plexa.h"

// Driver service lifecycle.
uint32_t OSPlexaInitialize();
uint32_t OSPlexaTerminate();
uint32_t checkDriverAutoLoaded();
uint32_t RegisterDriver();
uint32_t getPlexainstallPath(char* path);  // room for kDriverPathSize bytes
uint32_t StartDriver();
uint32_t StopDriver();
uint32_t RemoveDriver();
uint32_t lockInstallFile();
uint32_t unlockInstallFile();
uint32_t getHyperVStatus(uint8_t* flag);
uint32_t SDEVACPITableCheck(uint8_t* flag);

namespace plexa {

inline constexpr uint32_t kDriverPathSize = 256;
inline constexpr const char* kDriverServiceName = "Plexadrv";
inline constexpr const char* kDriverDevicePath = "\\\\.\\Plexadrv";
inline constexpr const char* kSharedMemoryName = "Global\\PLEXALINKSharedMemory";
inline constexpr const char* kDriverPathKey = "SOFTWARE\\Wow6432Node\\Quorl\\WinPEPlexadrv";
inline constexpr const char* kDriverPathValue = "PlexaDrvPath";
inline constexpr const char* kDefaultDriverPath =
    "C:\\Program Files\\Quorl Corporation\\Quorl(R)Plexadrv\\Plexadrv.sys";

// What the last successful initialisation found; the requests read them.
bool hyperVEnabled();
bool sdevTablePresent();

// Runs the hypervisor and SDEV probes as a successful initialisation does (the probes' results
// become the flags above); answers the hypervisor probe's status.
uint32_t probePlatform();

// The machine-wide count of library instances that hold the device open; -1 when this process
// has no view of the shared block.
int32_t sharedReferenceCount();

}  // namespace plexa

// Requests on records.
uint32_t OSReadMSR(MSRRecord* record);
uint32_t OSReadMSRList(MSRRecord* records, uint32_t count, uint32_t* statuses);
uint32_t OSWriteMSR(MSRRecord* record);
uint32_t OSReadPort(uint16_t port, SizedBuffer* data);
uint32_t OSWritePort(uint16_t port, SizedBuffer* data);
uint32_t OSReadCPUID(uint32_t cpu, CPUIDRecord* record);
uint32_t OSCalcNonTurbo(NonTurboRequest* record);

// Configuration space.
uint32_t OSPCIRead(uint32_t bdf, uint32_t offset, SizedBuffer* data);
uint32_t OSPCIWrite(uint32_t bdf, uint32_t offset, SizedBuffer* data);
uint32_t OSPCIExRead(uint32_t bdf, uint32_t offset, SizedBuffer* data);
uint32_t OSPCIExWrite(uint32_t bdf, uint32_t offset, SizedBuffer* data);
uint32_t OSDGPCIDeviceRead(uint32_t bdf, uint32_t offset, SizedBuffer* data);
uint32_t OSDGPCIDeviceWrite(uint32_t bdf, uint32_t offset, SizedBuffer* data);

// Memory-mapped registers, firmware data and physical memory.
uint32_t OSPCIMMIORead(uint64_t base, uint32_t offset, SizedBuffer* data);
uint32_t OSPCIMMIOWrite(uint64_t base, uint32_t offset, SizedBuffer* data);
uint32_t OSPCIMMIOReadStored(uint64_t base, uint32_t offset, SizedBuffer* data);
uint32_t OSPCIMMIOWriteStored(uint64_t base, uint32_t offset, SizedBuffer* data);
uint32_t OSMMIOReadGPIO(uint64_t base, uint32_t offset, SizedBuffer* data);
uint32_t OSMMIOWriteGPIO(uint64_t base, uint32_t offset, SizedBuffer* data);
uint32_t OSGetSystemTables(uint64_t base, uint32_t offset, SizedBuffer* data);
uint32_t OSPCIMMIOReadDynamic(DynamicBarDescriptor descriptor, SizedBuffer* data);
uint32_t OSPCIMMIOWriteDynamic(DynamicBarDescriptor descriptor, SizedBuffer* data);
uint32_t OSPCIMMIOReadPvtPCHConfigSpace(PCHSidebandAddress address, SizedBuffer* data);
uint32_t OSPhysicalMemRead(uint32_t theCpu, uint64_t address, SizedBuffer* data);
uint32_t OSPhysicalMemWrite(uint32_t theCpu, uint64_t address, SizedBuffer* data);

// Processor actions and driver set-up.
uint32_t OSGenerateSMI(uint16_t smiPort, const void* notUsed, SmiRegisterBlock* block);
uint32_t OSLockAndFlashKsc(PlexaFlashRecord* record, uint32_t* result);
uint32_t OSEnterCstate(PlexaCstateRecord* record);
uint32_t OSGenerateIPI(uint32_t cpu);
uint32_t OSInvalidateWriteBack(uint32_t cpu);
uint32_t OSServerAllowlistInit(PlexaAllowlistRecord* record);
uint32_t OSDGPCIDeviceInit();
uint32_t OSSystemTablesInit();

// Pools, targets and contiguous allocations.
uint32_t OSAddTargetPool(uint64_t lower, uint64_t upper);
uint32_t OSRemoveTargetPool(uint64_t lower, uint64_t upper);
uint32_t OSGetTargetPoolBounds(uint32_t index, uint64_t* lower, uint64_t* upper);
uint32_t OSGetNumberOfPools(uint32_t* count);
uint32_t OSResetMemTargetStart();
uint32_t OSMemTargetAllocate(PlexaTargetRecord* record);
uint32_t OSMemTargetFree(PlexaTargetRecord* record);
uint32_t OSMapMemory(PlexaTargetRecord* record);
uint32_t OSUnMapMemory(PlexaTargetRecord* record);
uint32_t OSGetTriggerMemory(uint64_t* physicalAddress, uint64_t* size);
uint32_t OSGetBIOSGBTData(PlexaTargetRecord* record);
uint32_t OSAllocatePhysicalMemory(PlexaPhysicalAllocRecord* record);
uint32_t OSFreePhysicalMemory(PlexaPhysicalAllocRecord* record);

// Versions.
uint32_t OSGetPlexaDriverVersion(LibVersion* version);
uint32_t OSGetCPULibVersion(uint32_t* version);
uint32_t OSGetIOLibVersion(uint32_t* version);
uint32_t OSGetPCILibVersion(uint32_t* version);

// Firmware tables, PCI Express segments and thread binding.
uint32_t OSGetACPITable(const char* name, SizedBuffer** table);
uint32_t OSGetACPITableEx(const char* name, SizedBuffer* buffer, uint32_t* size);
uint32_t OSGetSegBusInfoWithCount(SegBusInfo* table, uint32_t* count);
uint32_t OSGetSegBusInfo(SegBusInfo* table);
uint32_t OSGetPCIExCfgBaseAddr(uint64_t* base, uint32_t bdf);
uint32_t OSBindThread(BindRecord* record);
uint32_t OSUnBindThread(BindRecord* record);
