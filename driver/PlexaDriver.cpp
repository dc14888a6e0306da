/*
 * Turns device-control requests into calls on the processor, PCI, port, memory, pool and flash
 * libraries. EvtIoDeviceControl checks access, gates and lengths, finds the handler in a route
 * table and converts its status into a completion with a reply size. Handlers load a record from
 * the request's single buffer, call a library and, where there is a result, write it back to the
 * same buffer. start must succeed before requests are served, since it initialises the libraries
 * and sets the gates; unload and the per-client cleanup give back what the requests acquired.
 */
#include "driver/PlexaDriver.h"

#include <cstring>

namespace plexa::drv {

namespace {
// Assembles the value byte by byte, lowest first, so p needs no alignment. Each byte is widened
// before its shift, because shifting a promoted int by 24 could reach the sign bit.
constexpr std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
constexpr std::uint32_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}
// Copies bytes instead of writing through a cast pointer, so p needs no alignment.
void storeU32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

// The request's record, changed in place by `op`, goes back to the caller whatever `op` answers.
template <class Record, class Op>
NtStatus updateRecord(std::uint8_t* buffer, Op&& op) {
    // Works on a copy, so op can take ordinary references to its fields.
    auto rec = loadRecord<Record>(buffer);
    const NtStatus s = op(rec);
    // If op throws, this store is skipped and the buffer still holds the request as it arrived.
    storeRecord(buffer, rec);
    return s;
}
}  // namespace

// Several codes share one handler, which then tells them apart by c.req.code. A new code needs an
// entry here and one that findCode can find, or EvtIoDeviceControl refuses it. The first match
// wins, so a repeated code would never reach its second handler.
const PlexaDriver::Route PlexaDriver::kRoutes[] = {
    {kPlexaReadCPUID, &PlexaDriver::onReadCpuid},
    {kPlexaGetDriverVersion, &PlexaDriver::onDriverVersion},
    {kPlexaHaltCPU, &PlexaDriver::onHalt},
    {kPlexaInvalidateCaches, &PlexaDriver::onInvalidateCaches},
    {kPlexaInvalidateTLB, &PlexaDriver::onInvalidateTlb},
    {kPlexaInvalidateWriteBack, &PlexaDriver::onInvalidateWriteBack},
    {kPlexaReadAR, &PlexaDriver::onReadAR},
    {kPlexaReadControlReg, &PlexaDriver::onReadControlReg},
    {kPlexaReadDebugReg, &PlexaDriver::onReadDebugReg},
    {kPlexaReadGDT, &PlexaDriver::onReadGdt},
    {kPlexaReadPort, &PlexaDriver::onReadPort},
    {kPlexaReadLDT, &PlexaDriver::onReadLdt},
    {kPlexaPCIMMIORead, &PlexaDriver::onMmio},
    {kPlexaReadMSR, &PlexaDriver::onReadMsr},
    {kPlexaReadMSW, &PlexaDriver::onReadMsw},
    {kPlexaPCIRead, &PlexaDriver::onPciConfig},
    {kPlexaWriteControlReg, &PlexaDriver::onWriteControlReg},
    {kPlexaPCIMMIOWrite, &PlexaDriver::onMmio},
    {kPlexaPCIWrite, &PlexaDriver::onPciConfig},
    {kPlexaGetCPULibVersion, &PlexaDriver::onLibVersion},
    {kPlexaGetIOLibVersion, &PlexaDriver::onLibVersion},
    {kPlexaGetPCILibVersion, &PlexaDriver::onLibVersion},
    {kPlexaCalcFreqNonTurbo, &PlexaDriver::onNonTurbo},
    {kPlexaGenerateSMI, &PlexaDriver::onGenerateSmi},
    {kPlexaLockAndFlashKsc, &PlexaDriver::onFlashKsc},
    {kPlexaPhysicalMemRead, &PlexaDriver::onPhysicalMemory},
    {kPlexaPhysicalMemWrite, &PlexaDriver::onPhysicalMemory},
    {kPlexaAddTargetPool, &PlexaDriver::onAddPool},
    {kPlexaRemoveTargetPool, &PlexaDriver::onRemovePool},
    {kPlexaGetTargetPoolBounds, &PlexaDriver::onPoolBounds},
    {kPlexaMemTargetAllocate, &PlexaDriver::onTargetAllocate},
    {kPlexaMemTargetFree, &PlexaDriver::onTargetFree},
    {kPlexaResetMemTargetStart, &PlexaDriver::onResetTargetStart},
    {kPlexaMapMemory, &PlexaDriver::onMapMemory},
    {kPlexaUnMapMemory, &PlexaDriver::onUnmapMemory},
    {kPlexaGetTriggerMemory, &PlexaDriver::onTriggerMemory},
    {kPlexaGenerateIPI, &PlexaDriver::onGenerateIpi},
    {kPlexaEnterCstate, &PlexaDriver::onEnterCstate},
    {kPlexaGetBIOSGBTData, &PlexaDriver::onBiosData},
    {kPlexaGetNumberOfPools, &PlexaDriver::onNumberOfPools},
    {kPlexaPCIReadHyperV, &PlexaDriver::onPciConfig},
    {kPlexaPCIWriteHyperV, &PlexaDriver::onPciConfig},
    {kPlexaPCIMMIOReadStored, &PlexaDriver::onMmio},
    {kPlexaPCIMMIOReadDynamic, &PlexaDriver::onDynamicMmio},
    {kPlexaMMIOReadGPIO, &PlexaDriver::onMmio},
    {kPlexaPCIMMIOWriteStored, &PlexaDriver::onMmio},
    {kPlexaPCIMMIOWriteDynamic, &PlexaDriver::onDynamicMmio},
    {kPlexaMMIOWriteGPIO, &PlexaDriver::onMmio},
    {kPlexaGetSystemTables, &PlexaDriver::onMmio},
    {kPlexaPCIMMIOReadPvtPCHConfigSpace, &PlexaDriver::onPchConfig},
    {kPlexaPCIExAccess, &PlexaDriver::onPciEx},
    {kPlexaDGPCIDeviceAccess, &PlexaDriver::onPciEx},
    {kPlexaDGPCIDeviceWrite, &PlexaDriver::onPciConfig},
    {kPlexaDGPCIDeviceInit, &PlexaDriver::onNothing},
    {kPlexaSystemTablesInit, &PlexaDriver::onNothing},
    {kPlexaServerAllowlistInit, &PlexaDriver::onAllowlist},
    {kPlexaAllocatePhysicalMemory, &PlexaDriver::onAllocatePhysical},
    {kPlexaFreePhysicalMemory, &PlexaDriver::onFreePhysical},
    {kPlexaWritePort, &PlexaDriver::onWritePort},
    {kPlexaWriteMSR, &PlexaDriver::onWriteMsr},
    {kPlexaReadMSRList, &PlexaDriver::onReadMsrList},
};

PlexaDriver::Handler PlexaDriver::findHandler(std::uint32_t code) {
    for (const auto& r : kRoutes)
        if (r.code == code) return r.handler;
    return nullptr;
}

// Only wires the parts together; the libraries are initialised in start.
PlexaDriver::PlexaDriver(DriverPlatform& platform)
    : platform_(platform),
      log_(platform),
      cpu_(platform, log_),
      pci_(platform, log_),
      io_(platform, log_),
      support_(platform, log_),
      pools_(platform),
      targets_(platform, pools_, cpu_, io_),
      claims_(platform, cpu_),
      ksc_(platform) {}

// Does nothing more if unload has already run, since that clears started_.
PlexaDriver::~PlexaDriver() {
    unload();
}

NtStatus PlexaDriver::start() {
    // The pool lock is the one start-up step whose failure keeps the driver from loading.
    if (const NtStatus s = targets_.InitPerCPUDpcs(); s != kStatusSuccess) return s;
    // The cores, and the log packages behind them, must be ready before the vendor check below
    // uses cpu_.
    cpu_.CPULibInitialize(platform_.activeProcessorCount());
    pci_.PciLibInitialize(platform_.activeProcessorCount());
    io_.IOLibInitialize(platform_.activeProcessorCount());
    // The support library logs through the PCI library's package, so it is attached only after
    // PciLibInitialize has set the handle.
    support_.attach(pci_.logHandle(), platform_.activeProcessorCount());
    // A failed vendor check does not stop loading: the driver starts, but EvtIoDeviceControl then
    // refuses requests with a policy status.
    vendorGate_ = ntSuccess(CheckCPUVendor()) ? kGatePassed : kGateSet;
    // This gate is narrower than the vendor gate: onPciEx is the handler that consults it.
    sdevGate_ = CheckSDEVTable() != kStatusSuccess ? kGateSet : 0;
    // Set last, so that after a failed start neither unload nor the file cleanup touches parts
    // that were never set up.
    started_ = true;
    return kStatusSuccess;
}

void PlexaDriver::unload() {
    if (!started_) return;
    // Teardown runs from users to providers: targets_ and claims_ work through cpu_ and io_, so
    // they finish before those libraries are released.
    targets_.stop();
    claims_.clear();
    io_.release();
    pci_.release();
    cpu_.release();
    started_ = false;
}

// Called with the client number that requests also carry, so what targets_ and claims_ recorded
// for a closing handle is released even if the client never freed it.
void PlexaDriver::EvtFileCleanup(std::uint64_t client) {
    if (!started_) return;
    targets_.releaseClient(client);
    claims_.releaseClient(client);
}

// Runs CPUID on processor 0 with a zeroed request and compares the vendor text. Any failure,
// including a hardware fault that the filter accepts, leaves start with the vendor gate set.
NtStatus PlexaDriver::CheckCPUVendor() {
    CpuidRequest req{};
    req.cpu = 0;
    NtStatus status;
    try {
        status = cpu_.GetCPUIDInfo(&req, &req);
    } catch (const HardwareFault& f) {
        // The filter decides which fault codes may become a status; the rest go on to the caller
        // unchanged.
        if (!DispatchExceptionFilter(f.code)) throw;
        status = kStatusInvalidParameter;
    }
    if (status != kStatusSuccess) return status;
    char vendor[12];
    // CPUID returns the vendor text in the order EBX, EDX, ECX, not in register order. The twelve
    // characters have no terminator, hence memcmp with a fixed length.
    std::memcpy(vendor, &req.regs.ebx, 4);
    std::memcpy(vendor + 4, &req.regs.edx, 4);
    std::memcpy(vendor + 8, &req.regs.ecx, 4);
    return std::memcmp(vendor, "GenuineQuorl", 12) == 0 ? kStatusSuccess : kStatusAccessDisabledByPolicy;
}

// Passing no buffer and length 0 asks only for the table's size; a size other than 0 means the
// firmware has the table, which is reported as failure.
NtStatus PlexaDriver::CheckSDEVTable() {
    const std::uint32_t length = platform_.firmwareTable(kProviderAcpi, acpiSignature("SDEV"), nullptr, 0);
    return length != 0 ? kStatusInvalidParameter : kStatusSuccess;
}

// Lengths of the code table; a variable-length record holds its header before its size is read.
NtStatus PlexaDriver::checkLengths(Call& c) const {
    // Applies the code's input and output rules, then works out how many bytes a successful
    // request returns. It leaves the count in c.n and the size in c.reply for the handler and the
    // completion.
    const CodeInfo& i = c.info;
    const IoRequest& r = c.req;
    switch (i.in) {
        case InRule::Any:
            break;
        case InRule::AtLeast:
            if (r.inLength < i.inMin) return kStatusNoMemory;
            break;
        case InRule::Zero:
            if (r.inLength != 0) return kStatusNoMemory;
            break;
        case InRule::HeaderPlusN:
            // The count field lies inside the header, so the header must be complete before the
            // count is read.
            if (r.inLength < i.inMin) return kStatusNoMemory;
            c.n = i.nWidth == 2 ? readU16(r.buffer + i.nOffset) : readU32(r.buffer + i.nOffset);
            // The sum is taken in 64 bits: with a 16-byte header and a count of 0xFFFFFFFF, a
            // 32-bit sum would wrap to 15 and pass.
            if (static_cast<std::uint64_t>(r.inLength) < static_cast<std::uint64_t>(i.inMin) + c.n)
                return kStatusNoMemory;
            break;
    }
    switch (i.out) {
        case OutRule::Any:
            break;
        case OutRule::AtLeast:
            if (r.outLength < i.outMin) return kStatusNoMemory;
            break;
        case OutRule::Zero:
            if (r.outLength != 0) return kStatusNoMemory;
            break;
    }
    switch (i.reply) {
        case ReplyRule::Fixed:
            c.reply = i.replyBytes;
            break;
        case ReplyRule::HeaderPlusN:
            c.reply = i.inMin + c.n;
            break;
        case ReplyRule::EcamAccess:
            // A read (operation 0) returns header and data; a write returns nothing, so its output
            // buffer may be empty.
            c.reply = r.buffer[offsetof(PciExRequest, operation)] == 0 ? i.inMin + c.n : 0;
            break;
        case ReplyRule::OutputLength:
            c.reply = r.outLength;
            break;
    }
    // The reply is copied back into the caller's output buffer: it must fit there.
    if (r.outLength < c.reply) return kStatusNoMemory;
    return kStatusSuccess;
}

// The order of the checks decides which status a bad request gets: access first, then the vendor
// gate, the buffer, the code and the lengths. The handler runs only after all of them.
IoCompletion PlexaDriver::EvtIoDeviceControl(const IoRequest& request) {
    version_ = kPlexaDriverVersion;
    // The handle's access is checked first, as the I/O manager does before any driver sees a request.
    const std::uint32_t needed = codeAccess(request.code);
    // All needed bits must be granted: if 3 is needed and 1 is granted, the masked value 1 differs
    // from 3 and the request is denied.
    if ((request.grantedAccess & needed) != needed) return {kStatusAccessDenied, 0};
    if (vendorGate_ == kGateSet) return {kStatusAccessDisabledByPolicy, 0};
    // A request with both lengths zero may come without a buffer; otherwise the pointer is
    // required, because checkLengths reads counts from it.
    if ((request.inLength || request.outLength) && !request.buffer) return {kStatusInvalidParameter, 0};

    if (request.code == kPlexaReserved6) return {kStatusNotSupported, 0};
    const CodeInfo* info = findCode(request.code);
    // The code must be known to both tables; findHandler is not asked about a code that has no
    // length rules.
    const Handler handler = info ? findHandler(request.code) : nullptr;
    if (!handler) return {kStatusInvalidParameter, 0};

    Call call{request, *info};
    // An empty allow-list succeeds here, ahead of the length rules.
    if (request.code == kPlexaServerAllowlistInit && request.inLength == 0) return {kStatusSuccess, 0};
    // Length failures normally report kStatusNoMemory, but freeing physical memory reports an
    // invalid parameter instead.
    if (const NtStatus s = checkLengths(call); s != kStatusSuccess)
        return {request.code == kPlexaFreePhysicalMemory ? kStatusInvalidParameter : s, 0};

    NtStatus status;
    try {
        status = (this->*handler)(call);
    } catch (const HardwareFault& f) {
        // Faults accepted by the filter become a failed request; others leave the dispatcher as
        // exceptions.
        if (!DispatchExceptionFilter(f.code)) throw;
        status = kStatusInvalidParameter;
    }
    // The handler gets the call by reference and could have changed the reply size, so it is
    // compared with the output length again.
    if (call.reply > request.outLength) return {kStatusNoMemory, 0};
    // A failure normally returns no bytes, even if the handler changed the buffer;
    // keepReplyOnFailure is how a handler asks for its record to be returned anyway.
    if (status != kStatusSuccess) return {status, call.keepReplyOnFailure ? call.reply : 0};
    return {kStatusSuccess, call.reply};
}

// ---- processor -------------------------------------------------------------------------------

NtStatus PlexaDriver::onReadCpuid(Call& c) {
    return updateRecord<CpuidRequest>(c.req.buffer,
                                      [&](CpuidRequest& rec) { return cpu_.GetCPUIDInfo(&rec, &rec); });
}

NtStatus PlexaDriver::onDriverVersion(Call& c) {
    // EvtIoDeviceControl sets version_ at the start of every request, so it is current here.
    storeRecord(c.req.buffer, version_);
    return kStatusSuccess;
}

NtStatus PlexaDriver::onHalt(Call& c) {
    return cpu_.HaltTheCPU(readU32(c.req.buffer));
}
NtStatus PlexaDriver::onInvalidateCaches(Call& c) {
    return cpu_.InvalidateTheCaches(readU32(c.req.buffer));
}
NtStatus PlexaDriver::onInvalidateWriteBack(Call& c) {
    return cpu_.InvalidateTheWriteBack(readU32(c.req.buffer));
}

NtStatus PlexaDriver::onInvalidateTlb(Call& c) {
    const auto rec = loadRecord<TlbRequest>(c.req.buffer);
    return cpu_.InvalidateTheTLB(rec.cpu, rec.address);
}

NtStatus PlexaDriver::onReadAR(Call& c) {
    return updateRecord<DescriptorRequest>(
        c.req.buffer, [&](DescriptorRequest& rec) { return cpu_.ReadAR(rec.cpu, rec.area); });
}

NtStatus PlexaDriver::onReadGdt(Call& c) {
    return updateRecord<DescriptorRequest>(
        c.req.buffer, [&](DescriptorRequest& rec) { return cpu_.ReadGDT(rec.cpu, rec.area); });
}

NtStatus PlexaDriver::onReadLdt(Call& c) {
    return updateRecord<DescriptorRequest>(
        c.req.buffer, [&](DescriptorRequest& rec) { return cpu_.ReadLDT(rec.cpu, rec.area); });
}

NtStatus PlexaDriver::onReadControlReg(Call& c) {
    return updateRecord<RegisterRequest>(c.req.buffer, [&](RegisterRequest& rec) {
        // The local starts with the caller's value, so a read that leaves it alone puts the same
        // value back into the record.
        std::uint64_t v = rec.value;
        const NtStatus s = cpu_.ReadControlReg(rec.cpu, rec.reg, &v);
        rec.value = v;
        return s;
    });
}

NtStatus PlexaDriver::onWriteControlReg(Call& c) {
    const auto rec = loadRecord<RegisterRequest>(c.req.buffer);
    // Nothing is stored back: the buffer keeps the request as sent.
    return cpu_.WriteControlReg(rec.cpu, rec.reg, rec.value);
}

NtStatus PlexaDriver::onReadDebugReg(Call& c) {
    return updateRecord<RegisterRequest>(c.req.buffer, [&](RegisterRequest& rec) {
        std::uint64_t v = rec.value;
        const NtStatus s = cpu_.ReadDebugReg(rec.cpu, rec.reg, &v);
        rec.value = v;
        return s;
    });
}

NtStatus PlexaDriver::onReadMsw(Call& c) {
    return updateRecord<MswRequest>(c.req.buffer, [&](MswRequest& rec) {
        std::uint32_t v = rec.value;
        const NtStatus s = cpu_.ReadMSW(rec.cpu, &v);
        rec.value = v;
        return s;
    });
}

NtStatus PlexaDriver::onReadMsr(Call& c) {
    return updateRecord<MSRRecord>(c.req.buffer, [&](MSRRecord& rec) { return cpu_.ReadMSROnCPU(&rec); });
}

NtStatus PlexaDriver::onReadMsrList(Call& c) {
    // c.n counts bytes, so it must be a whole number of records: two records plus one byte is
    // refused. Empty lists and lists above the maximum are refused too, before any register is
    // read.
    const std::uint32_t count = c.n / sizeof(MSRRecord);
    if (c.n % sizeof(MSRRecord) != 0 || count == 0 || count > kMSRListMaxEntries)
        return kStatusInvalidParameter;
    // Each entry is a read of its own: a processor out of range or a register that faults fails that
    // entry alone, and the thread's binding is undone before the next.
    const RegisterBurst burst(platform_);
    std::uint8_t* entries = c.req.buffer + sizeof(MSRListRequest);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto rec = loadRecord<MSRRecord>(entries + i * sizeof(MSRRecord));
        // Cleared before the read, so content sent by the caller cannot be mistaken for a result.
        rec.hiContent = 0;
        rec.loContent = 0;
        NtStatus status;
        // Caught per entry because a fault that reached EvtIoDeviceControl would end the whole
        // list and lose the remaining entries.
        try {
            status = cpu_.ReadMSROnCPU(&rec);
        } catch (const HardwareFault& f) {
            if (!DispatchExceptionFilter(f.code)) throw;
            status = kStatusInvalidParameter;
        }
        // Cleared again, because a failed read may already have filled part of the record.
        if (status != kStatusSuccess) {
            rec.hiContent = 0;
            rec.loContent = 0;
        }
        // The reserved field carries the entry's own status. The request as a whole succeeds even
        // if every entry failed, so callers must look at each one.
        rec.reserved = status;
        storeRecord(entries + i * sizeof(MSRRecord), rec);
    }
    return kStatusSuccess;
}

NtStatus PlexaDriver::onWriteMsr(Call& c) {
    const auto rec = loadRecord<MSRRecord>(c.req.buffer);
    // Registers covered by the counter claims are written through claims_ with the client's
    // number, so EvtFileCleanup can release them for that client; other registers go straight to
    // the processor library.
    if (CounterClaims::covers(rec.msr)) return claims_.write(rec, c.req.client);
    return cpu_.WriteMSROnCPU(&rec);
}

NtStatus PlexaDriver::onNonTurbo(Call& c) {
    return updateRecord<NonTurboRequest>(
        c.req.buffer, [&](NonTurboRequest& rec) { return cpu_.DrvCalcFreqNonTurbo(&rec, io_); });
}

NtStatus PlexaDriver::onLibVersion(Call& c) {
    // The last branch is the PCI library, which relies on the route table sending only the three
    // version codes here.
    const std::uint32_t v = c.req.code == kPlexaGetCPULibVersion  ? cpu_.version()
                            : c.req.code == kPlexaGetIOLibVersion ? io_.version()
                                                                  : pci_.version();
    storeU32(c.req.buffer, v);
    return kStatusSuccess;
}

NtStatus PlexaDriver::onEnterCstate(Call& c) {
    const auto rec = loadRecord<CStateRequest>(c.req.buffer);
    // Both fields are checked before the monitor is armed, so a refused request never reaches the
    // wait.
    if (rec.mustBeZero != 0 || rec.monitorAddress == 0) return kStatusInvalidParameter;
    // The address must be armed first, since the wait that follows ends on activity at the
    // monitored address. Hints and extensions are cut to their low 32 bits.
    cpu_.SetMonitorAddress(rec.monitorAddress, 0, 0);
    cpu_.DoMonitorWait(static_cast<std::uint32_t>(rec.hints), static_cast<std::uint32_t>(rec.extensions));
    return kStatusSuccess;
}

// ---- ports, SMI, PCI configuration -----------------------------------------------------------

NtStatus PlexaDriver::onReadPort(Call& c) {
    return updateRecord<PortRequest>(c.req.buffer, [&](PortRequest& rec) {
        // Starts at 0, so a refused read does not leave the caller's old value in the record.
        std::uint32_t v = 0;
        const NtStatus s = io_.ReadIOPort(rec.cpu, rec.port, rec.size, &v);
        rec.value = v;
        return s;
    });
}

NtStatus PlexaDriver::onWritePort(Call& c) {
    const auto rec = loadRecord<PortRequest>(c.req.buffer);
    return io_.WriteIOPort(rec.cpu, rec.port, rec.size, rec.value);
}

NtStatus PlexaDriver::onGenerateSmi(Call& c) {
    return updateRecord<mySMIStruct>(c.req.buffer, [&](mySMIStruct& rec) { return io_.GenerateSMI(&rec); });
}

NtStatus PlexaDriver::onPciConfig(Call& c) {
    auto rec = loadRecord<PciConfigRequest>(c.req.buffer);
    // Offset 252 with size 4 gives 256 and passes; size 8 gives 260 and fails. A sum that wraps
    // gets past this line but is still refused by the offset or width check in PciLib.
    if (rec.offset + rec.size > 256) return kStatusInvalidParameter;  // 32-bit sum, as the SDK computes it
    const Bdf a = splitBdf(rec.bdf);
    const std::uint32_t code = c.req.code;
    // This write code alone goes ahead without the presence probe.
    if (code != kPlexaDGPCIDeviceWrite &&
        pci_.IsPCIDevicePresent(a.bus, a.device, a.function) != kStatusSuccess)
        return kStatusInvalidParameter;
    std::uint32_t v = rec.value;
    NtStatus s;
    // The first two codes use the legacy ports, the others the HAL. The final else serves both
    // kPlexaPCIWriteHyperV and kPlexaDGPCIDeviceWrite, so a new read code needs its own branch
    // above it.
    if (code == kPlexaPCIRead)
        s = pci_.ReadPCIConfig(a.bus, a.device, a.function, rec.offset, rec.size, &v);
    else if (code == kPlexaPCIWrite)
        s = pci_.WritePCIConfig(a.bus, a.device, a.function, rec.offset, rec.size, &v);
    else if (code == kPlexaPCIReadHyperV)
        s = pci_.ReadPCIConfigHyperV(a.bus, a.device, a.function, rec.offset, rec.size, &v);
    else
        s = pci_.WritePCIConfigHyperV(a.bus, a.device, a.function, rec.offset, rec.size, &v);
    // After a read this is the register's content; after a write it is the caller's value
    // unchanged, since the write methods take it as const.
    rec.value = v;
    storeRecord(c.req.buffer, rec);
    return s;
}

NtStatus PlexaDriver::onPciEx(Call& c) {
    if (sdevGate_ == kGateSet) return kStatusInvalidParameter;
    const auto rec = loadRecord<PciExRequest>(c.req.buffer);
    // Each function has 4096 bytes of extended space: offset 4092 with 4 bytes passes, 4093 with 4
    // does not. The 64-bit sum keeps a huge count from wrapping.
    if (static_cast<std::uint64_t>(rec.offset) + rec.n > 4096) return kStatusInvalidParameter;
    // Only read (0) and write (1) exist; anything else is refused rather than reported as done.
    if (rec.operation > 1) return kStatusInvalidParameter;
    const Bdf a = splitBdf(rec.bdf);
    // Each bus takes 1 MiB, each device 32 KiB and each function 4 KiB, after the base's low four
    // bits are cleared. Base 0xE0000000 with bus 1, device 2, function 3 and offset 0x10 gives
    // 0xE0113010.
    const std::uint64_t address = (rec.ecamBase & ~std::uint64_t{0xF}) + (std::uint64_t{a.bus} << 20) +
                                  (std::uint64_t{a.device} << 15) + (std::uint64_t{a.function} << 12) +
                                  rec.offset;
    // Only kPlexaPCIExAccess probes for the device first; kPlexaDGPCIDeviceAccess goes straight to
    // the address.
    if (c.req.code == kPlexaPCIExAccess &&
        pci_.IsPCIDevicePresent(a.bus, a.device, a.function) != kStatusSuccess)
        return kStatusInvalidParameter;
    std::uint8_t* data = c.req.buffer + sizeof(PciExRequest);
    if (rec.operation == 1) return support_.WriteMMIO(rec.cpu, &address, data, rec.n);
    return support_.ReadMMIO(rec.cpu, &address, data, rec.n);
}

// ---- memory-mapped registers and physical memory ---------------------------------------------

NtStatus PlexaDriver::onMmio(Call& c) {
    const auto rec = loadRecord<MmioRequest>(c.req.buffer);
    // Zero and all ones are what an unset or unreadable base register yields, so neither is used
    // as an address.
    if (rec.base == 0 || rec.base == 0xFFFFFFFFu) return kStatusInvalidParameter;
    const std::uint32_t code = c.req.code;
    const bool gpio = code == kPlexaMMIOReadGPIO || code == kPlexaMMIOWriteGPIO;
    if (gpio && rec.n != 4) return kStatusInvalidParameter;
    // The plain pair addresses the base itself; the others add the offset.
    const bool plain = code == kPlexaPCIMMIORead || code == kPlexaPCIMMIOWrite;
    const std::uint64_t address = plain ? rec.base : rec.base + rec.offset;
    std::uint8_t* data = c.req.buffer + sizeof(MmioRequest);
    // Every code not listed here is handled as a read, so a new write code routed to this handler
    // must be added to the list.
    const bool write =
        code == kPlexaPCIMMIOWrite || code == kPlexaPCIMMIOWriteStored || code == kPlexaMMIOWriteGPIO;
    return write ? support_.WriteMMIO(rec.cpu, &address, data, rec.n)
                 : support_.ReadMMIO(rec.cpu, &address, data, rec.n);
}

// Reads the base address from the device on each request instead of taking it from the caller,
// then proceeds as onMmio does.
NtStatus PlexaDriver::onDynamicMmio(Call& c) {
    const auto rec = loadRecord<DynamicMmioRequest>(c.req.buffer);
    const Bdf a = splitBdf(rec.bar.bdf);
    std::uint64_t barValue = 0;
    if (pci_.GetPCIBarAddress(a.bus, a.device, a.function, rec.bar.barOffset, 8, &barValue) != kStatusSuccess)
        return kStatusInvalidParameter;
    // The raw register value is tested before barBase turns it into an address and the offset is
    // added.
    if (barValue == 0 || barValue == 0xFFFFFFFFu) return kStatusInvalidParameter;
    const std::uint64_t address = barBase(rec.bar.barKind, barValue) + rec.bar.offset;
    std::uint8_t* data = c.req.buffer + sizeof(DynamicMmioRequest);
    return c.req.code == kPlexaPCIMMIOWriteDynamic ? support_.WriteMMIO(rec.cpu, &address, data, rec.n)
                                                   : support_.ReadMMIO(rec.cpu, &address, data, rec.n);
}

NtStatus PlexaDriver::onPchConfig(Call& c) {
    const auto rec = loadRecord<PchConfigRequest>(c.req.buffer);
    if (rec.base == 0 || rec.base == 0xFFFFFFFFu) return kStatusInvalidParameter;
    // The port number selects a 64 KiB window, and the shifted value is cut to 32 bits before the
    // 64-bit sum. Base 0xF0000000, port 0x12 and offset 0x34 give 0xF0120034.
    const std::uint64_t address = rec.base + static_cast<std::uint32_t>(rec.portId << 16) + rec.offset;
    return support_.ReadMMIO(rec.cpu, &address, c.req.buffer + sizeof(PchConfigRequest), rec.n);
}

NtStatus PlexaDriver::onPhysicalMemory(Call& c) {
    const auto rec = loadRecord<PhysMemRequest>(c.req.buffer);
    const std::uint64_t address = rec.address;
    std::uint8_t* data = c.req.buffer + sizeof(PhysMemRequest);
    // Data follows the header in the same buffer, as source for a write and destination for a
    // read.
    return c.req.code == kPlexaPhysicalMemWrite ? support_.WriteMemory(rec.cpu, &address, data, rec.n)
                                                : support_.ReadMemory(rec.cpu, &address, data, rec.n);
}

// Lets the two initialisation codes routed here succeed without any work.
NtStatus PlexaDriver::onNothing(Call&) {
    return kStatusSuccess;
}

// The allow-list is accepted without being stored: its format is not known to the driver.
NtStatus PlexaDriver::onAllowlist(Call&) {
    return kStatusSuccess;
}

// ---- target pools ------------------------------------------------------------------------------

NtStatus PlexaDriver::onAddPool(Call& c) {
    const auto rec = loadRecord<PoolRangeRequest>(c.req.buffer);
    return pools_.AddTargetPool(rec.lower, rec.upper);
}

NtStatus PlexaDriver::onRemovePool(Call& c) {
    const auto rec = loadRecord<PoolRangeRequest>(c.req.buffer);
    return pools_.RemoveTargetPool(rec.lower, rec.upper);
}

NtStatus PlexaDriver::onPoolBounds(Call& c) {
    c.keepReplyOnFailure = true;  // the bounds request always reports its record
    auto rec = loadRecord<PoolRangeRequest>(c.req.buffer);
    std::uint64_t lower = rec.lower, upper = rec.upper;
    const NtStatus s = pools_.GetTargetPoolBounds(rec.poolIndex, &lower, &upper);
    // On failure the buffer is left alone, so the record returned is the one the caller sent.
    if (s == kStatusSuccess) {
        rec.lower = lower;
        rec.upper = upper;
        storeRecord(c.req.buffer, rec);
    }
    return s;
}

NtStatus PlexaDriver::onNumberOfPools(Call& c) {
    storeU32(c.req.buffer, pools_.GetNumberOfPools());
    return kStatusSuccess;
}

NtStatus PlexaDriver::onResetTargetStart(Call&) {
    return pools_.ResetMemTargetStart();
}

// ---- memory targets, contiguous allocations, trigger page, IPIs, BIOS data ---------------------

NtStatus PlexaDriver::onTargetAllocate(Call& c) {
    // Set before the call, so the record with whatever MemTargetAllocate put into it is returned
    // even when the allocation fails.
    c.keepReplyOnFailure = true;
    return updateRecord<TargetRecord>(
        c.req.buffer, [&](TargetRecord& rec) { return targets_.MemTargetAllocate(rec, c.req.client); });
}

NtStatus PlexaDriver::onMapMemory(Call& c) {
    c.keepReplyOnFailure = true;
    // The client number goes along so that the target can be tied to the handle and released in
    // EvtFileCleanup.
    return updateRecord<TargetRecord>(
        c.req.buffer, [&](TargetRecord& rec) { return targets_.MapMemory(rec, c.req.client); });
}

NtStatus PlexaDriver::onUnmapMemory(Call& c) {
    return targets_.UnMapMemory(loadRecord<TargetRecord>(c.req.buffer), c.req.client);
}

NtStatus PlexaDriver::onTargetFree(Call& c) {
    return targets_.MemTargetFree(loadRecord<TargetRecord>(c.req.buffer), c.req.client);
}

NtStatus PlexaDriver::onTriggerMemory(Call& c) {
    return updateRecord<TargetRecord>(c.req.buffer,
                                      [&](TargetRecord& rec) { return targets_.GetTriggerMemory(rec); });
}

NtStatus PlexaDriver::onGenerateIpi(Call& c) {
    std::uint32_t queued = 0;
    // The first four bytes serve both ways: they hold the argument on entry and, after success
    // only, the number queued.
    const NtStatus s = targets_.GenerateIPI(readU32(c.req.buffer), &queued);
    if (s == kStatusSuccess) storeU32(c.req.buffer, queued);
    return s;
}

NtStatus PlexaDriver::onBiosData(Call& c) {
    auto rec = loadRecord<BiosGbtRecord>(c.req.buffer);
    const NtStatus s = targets_.GetBIOSGBTData(rec);
    // Stored only on success; a failed call leaves the request's own bytes in the buffer.
    if (s == kStatusSuccess) storeRecord(c.req.buffer, rec);
    return s;
}

NtStatus PlexaDriver::onAllocatePhysical(Call& c) {
    return updateRecord<PhysicalAllocation>(c.req.buffer, [&](PhysicalAllocation& rec) {
        return targets_.AllocatePhysicalMemory(rec, c.req.client);
    });
}

NtStatus PlexaDriver::onFreePhysical(Call& c) {
    return targets_.FreePhysicalMemory(loadRecord<PhysicalAllocation>(c.req.buffer));
}

// ---- embedded-controller flash -------------------------------------------------------------------

NtStatus PlexaDriver::onFlashKsc(Call& c) {
    // The result goes to the output buffer: without one there is nowhere to report progress.
    if (c.req.outLength == 0) return kStatusUnsuccessful;
    // Input and result share one buffer, so the result stays in a local until FlashKSC has
    // finished with the input.
    std::uint64_t result = 0;
    const NtStatus s = ksc_.FlashKSC(&result, c.req.buffer, c.req.inLength);
    // Both outcomes put the result over the first eight bytes of the buffer; any other status
    // leaves the input as it was.
    if (s == kStatusSuccess || s == kStatusUnsuccessful) std::memcpy(c.req.buffer, &result, sizeof result);
    return s;
}

}  // namespace plexa::drv
