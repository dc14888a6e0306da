// Hardware abstraction layer: PCI configuration space through the HAL's bus-data routines and
// port I/O through the HAL's port accessors.
#pragma once

#include "platform/kernel/KernelTypes.h"

enum BUS_DATA_TYPE { Cmos = 1, PCIConfiguration = 4 };

// Slot number: bits 4:0 device, bits 7:5 function.
union PCI_SLOT_NUMBER {
    struct {
        ULONG DeviceNumber : 5;
        ULONG FunctionNumber : 3;
        ULONG Reserved : 24;
    } bits;
    ULONG AsULONG;
};

// Reads length bytes of the function's configuration space from offset (0..4095, any
// alignment). Returns the number of bytes read: 0 when the bus does not exist; for a function
// that is absent, 2 (and the buffer holds 0xFFFF as vendor id), as the HAL does. Only
// PCIConfiguration is served (others return 0).
ULONG HalGetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length);
// Writes; returns the number of bytes written (0 for an absent function).
ULONG HalSetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length);

// Port I/O (the port is the pointer's value, 0..0xFFFF).
UCHAR READ_PORT_UCHAR(PUCHAR port);
USHORT READ_PORT_USHORT(PUSHORT port);
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);
void WRITE_PORT_USHORT(PUSHORT port, USHORT value);
void WRITE_PORT_ULONG(PULONG port, ULONG value);
