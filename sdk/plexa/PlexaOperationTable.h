// The operation families of the hardware access library. Each family's shell is written once
// (PlexaOperations.cpp); these lists generate the public operations of a family, their
// declarations and the rows the tests walk, so an argument check lives in one place.
#pragma once

// Configuration space by bus/device/function.
// X(operation, limit of offset + size, OS-layer function)
#define PLEXA_CONFIG_SPACE_OPERATIONS(X)        \
  X(PCIRead, 256u, OSPCIRead)                   \
  X(PCIWrite, 256u, OSPCIWrite)                 \
  X(PCIExRead, 4096u, OSPCIExRead)              \
  X(PCIExWrite, 4096u, OSPCIExWrite)            \
  X(DGPCIDeviceRead, 4096u, OSDGPCIDeviceRead)  \
  X(DGPCIDeviceWrite, 4096u, OSDGPCIDeviceWrite)

// Memory by address through a sized buffer, and the checking wrappers of the stored, GPIO and
// table requests. Address 0 or 0xFFFF and offset 0xFFFF are refused.
// X(operation, name in its parameter line, OS-layer function, status for size 0 (1: nothing is
//   sent), whether the refusal of an address or offset is traced as an error)
#define PLEXA_ADDRESS_OPERATIONS(X)                                           \
  X(PCIMMIORead, "PCIMMIORead", OSPCIMMIORead, 2u, true)                      \
  X(PCIMMIOWrite, "PCIMMIOWrite", OSPCIMMIOWrite, 1u, false)                  \
  X(GetSystemTables, "GetSystemTables", OSGetSystemTables, 2u, true)          \
  X(PCIMMIOReadStored, "PCIMMIOReadStored", OSPCIMMIOReadStored, 2u, true)    \
  X(PCIMMIOWriteStored, "PCIMMIOWriteStored", OSPCIMMIOWriteStored, 2u, false) \
  X(MMIOReadGPIO, "MMIOReadGPIO", OSMMIOReadGPIO, 2u, true)                   \
  X(MMIOWriteGPIO, "PCIMMIOWriteGPIO", OSMMIOWriteGPIO, 2u, false)

// Memory-mapped registers through a plain byte buffer, over one sized-buffer operation.
// X(operation, sized-buffer operation, true for a read)
#define PLEXA_BYTE_BUFFER_OPERATIONS(X)              \
  X(ReadMMIOStored, PCIMMIOReadStored, true)         \
  X(WriteMMIOStored, PCIMMIOWriteStored, false)      \
  X(ReadGPIORegister, MMIOReadGPIO, true)            \
  X(WriteGPIORegister, MMIOWriteGPIO, false)         \
  X(ReadMMIO, PCIMMIORead, true)                     \
  X(WriteMMIO, PCIMMIOWrite, false)

// Physical memory by CPU and address. Size 0 succeeds without a request.
// X(operation, OS-layer function)
#define PLEXA_PHYSICAL_MEMORY_OPERATIONS(X)  \
  X(PhysicalMemRead, OSPhysicalMemRead)      \
  X(PhysicalMemWrite, OSPhysicalMemWrite)

// The dynamic base-address-register wrappers and the operations over them.
// X(wrapper, OS-layer function, operation over the wrapper)
#define PLEXA_DYNAMIC_BAR_OPERATIONS(X)                                            \
  X(PCIMMIOReadDynamic, OSPCIMMIOReadDynamic, ReadValuesfromPCIBarAddressDynamic)  \
  X(PCIMMIOWriteDynamic, OSPCIMMIOWriteDynamic, WriteValuesToPCIBarAddressDynamic)

// Port I/O. Ports 0 and 255 are refused.
// X(operation, OS-layer function)
#define PLEXA_PORT_OPERATIONS(X) \
  X(ReadPort, OSReadPort)        \
  X(WritePort, OSWritePort)

// Memory targets handed over whole. X(operation, name in its trace lines, OS-layer function)
#define PLEXA_TARGET_OPERATIONS(X)                            \
  X(MemTargetAllocate, "MemTargetAllocate", OSMemTargetAllocate) \
  X(MemTargetFree, "MemTargetFree", OSMemTargetFree)          \
  X(MapMemory, "MapMemory", OSMapMemory)                      \
  X(UnMapMemory, "UnmapMemory", OSUnMapMemory)                \
  X(GetBIOSGBTData, "GetBIOSGBTData", OSGetBIOSGBTData)

// Pool bounds. X(operation, OS-layer function)
#define PLEXA_POOL_OPERATIONS(X)          \
  X(AddTargetPool, OSAddTargetPool)       \
  X(RemoveTargetPool, OSRemoveTargetPool)

// Requests without arguments. X(operation, OS-layer function)
#define PLEXA_PLAIN_OPERATIONS(X)                 \
  X(ResetMemTargetStart, OSResetMemTargetStart)   \
  X(DGPCIDeviceInit, OSDGPCIDeviceInit)           \
  X(SystemTablesInit, OSSystemTablesInit)

// Version words of the driver's components. X(operation, OS-layer function)
#define PLEXA_VERSION_WORD_OPERATIONS(X)    \
  X(GetPCILibVersion, OSGetPCILibVersion)   \
  X(GetIOLibVersion, OSGetIOLibVersion)     \
  X(GetCPULibVersion, OSGetCPULibVersion)
