// The OS-layer functions that build the driver's request records, send them and copy the answers
// back. Every record is zeroed before it is filled, so fields not named here go out as 0.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win/Processors.h"
#include "platform/win/WinTypes.h"
#include "sdk/plexa/PlexaDevice.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/PlexaTrace.h"

using namespace plexa::sdk;

namespace {

// The bound of conventional configuration space. OSPCIRead aligns offsets below it, and
// takesConfigPath and OSDGPCIDeviceWrite use it to choose between the configuration requests and
// the enhanced ones.
constexpr uint32_t kPciConfigSize = 256;
constexpr uint32_t kPciDword = 4;

// The same memory is input and output, so the answer overwrites the record that was sent. The
// count is cleared first, so it has a defined value for the trace lines even when the request is
// refused.
bool send(uint32_t code, void* record, uint32_t inLength, uint32_t outLength, uint32_t* returned) {
    *returned = 0;
    return plexa::deviceControl(code, record, inLength, record, outLength, returned);
}

// The input length is the size of the static type. A record followed by data bytes would be cut
// off here, so such records go through VariableRecord or pass their own length.
template <class Record>
bool sendRecord(uint32_t code, Record* record, uint32_t* returned, uint32_t outLength = sizeof(Record)) {
    return send(code, record, sizeof(Record), outLength, returned);
}

// One request; a refused one leaves the caller's own line, which takes 0 and the bytes returned.
bool controlTraced(const char* name, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, const char* refusedFormat) {
    // The format gets an int and then a long, in that order, so a new refusal line has to place %d
    // before %ld.
    uint32_t returned = 0;
    if (plexa::deviceControl(code, in, inLength, out, outLength, &returned)) return true;
    PLEXA_TRACE(name, kError, refusedFormat, 0, static_cast<long>(returned));
    return false;
}

// The record goes out and its answer comes back in place.
template <class Record>
bool sendTraced(const char* name, uint32_t code, Record* record, const char* refusedFormat,
                uint32_t outLength = sizeof(Record)) {
    return controlTraced(name, code, record, sizeof(Record), record, outLength, refusedFormat);
}

// A record of a fixed header and n data bytes, zeroed, on the heap.
template <class Header>
class VariableRecord {
  public:
    // An n that does not fit leaves bytes_ null, just as a failed allocation does. Callers
    // therefore test fits() first, to answer kInvalid for a bad size and kNoMemory for a failed
    // allocation.
    explicit VariableRecord(uint32_t n)
        : n_(n),
          bytes_(fits(n) ? static_cast<uint8_t*>(std::calloc(1, sizeof(Header) + size_t{n})) : nullptr) {}
    ~VariableRecord() { std::free(bytes_); }
    VariableRecord(const VariableRecord&) = delete;
    VariableRecord& operator=(const VariableRecord&) = delete;

    // A record whose length does not fit the request's 32-bit length cannot be sent.
    static bool fits(uint32_t n) { return n <= UINT32_MAX - sizeof(Header); }
    bool allocated() const { return bytes_ != nullptr; }
    // Needs allocated() to be true, since there is no null test here. The data bytes behind the
    // header are not part of what is passed, so header and data can be filled in either order.
    void setHeader(const Header& header) { plexa::storeRecord(bytes_, header); }
    uint8_t* data() { return bytes_ + sizeof(Header); }
    // The narrowing cast loses nothing for an allocated record, because fits() has already kept
    // the header and n_ together within 32 bits.
    uint32_t length() const { return static_cast<uint32_t>(sizeof(Header) + n_); }
    // The leading :: picks the free function above; the plain name would find this member instead.
    bool send(uint32_t code, uint32_t* returned) {
        return ::send(code, bytes_, length(), length(), returned);
    }
    // A write carries the caller's bytes; a read that the driver answered copies them back.
    bool exchange(uint32_t code, bool isRead, SizedBuffer* buffer, uint32_t* returned) {
        // The caller's buffer has to hold at least n_ bytes, which is why the callers build the
        // record from the buffer's own size. A read sends its data area as zeros, and a refused
        // read leaves the caller's buffer as it was.
        if (!isRead) std::memcpy(data(), SizedBufferData(buffer), n_);
        if (!send(code, returned)) return false;
        if (isRead) std::memcpy(SizedBufferData(buffer), data(), n_);
        return true;
    }

  private:
    uint32_t n_;
    // Owned by this object and freed by its destructor. Copying is deleted because two owners
    // would free the same block twice.
    uint8_t* bytes_;
};

// How the address field of a memory record is filled.
enum class Address { Final, BasePlusOffset };

// One memory-mapped, table or stored request. A read copies the answer back into the buffer.
uint32_t memoryRequest(const char* name, uint32_t code, Address address, bool isRead, uint64_t base,
                       uint32_t offset, SizedBuffer* data, const char* refusedFormat, const char* allocText) {
    // The steps run from cheap to costly: null test, size test, allocation, then the request. A
    // failure before the request sends nothing, and the record is freed on every return by its
    // destructor.
    if (data == nullptr) return kNullPointer;
    uint32_t n = data->size;
    if (!VariableRecord<plexa::MmioRequest>::fits(n)) return kInvalid;
    VariableRecord<plexa::MmioRequest> record(n);
    if (!record.allocated()) {
        PLEXA_TRACE(name, kError, "%s", allocText);
        return kNoMemory;
    }
    plexa::MmioRequest header{};
    header.cpu = CPU_ANY;
    // With base 0xFED10000 and offset 0x5000, Final sends base 0xFED15000 and BasePlusOffset sends
    // 0xFED10000. The offset field carries 0x5000 either way, so a request code has to be paired
    // with the form that its table row names.
    header.base = address == Address::Final ? base + offset : base;
    header.offset = offset;
    header.n = n;
    record.setHeader(header);
    uint32_t returned = 0;
    if (!record.exchange(code, isRead, data, &returned)) {
        PLEXA_TRACE(name, kError, refusedFormat, 0, static_cast<long>(returned));
        return kRefused;
    }
    return kSuccess;
}

// Same steps as memoryRequest, but the address is a full 64-bit one without an offset, and the CPU
// is the caller's choice instead of CPU_ANY.
uint32_t physicalRequest(uint32_t code, bool isRead, uint32_t cpu, uint64_t address, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    uint32_t n = data->size;
    if (!VariableRecord<plexa::PhysMemRequest>::fits(n)) return kInvalid;
    VariableRecord<plexa::PhysMemRequest> record(n);
    if (!record.allocated()) return kNoMemory;
    plexa::PhysMemRequest header{};
    header.cpu = cpu;
    header.address = address;
    header.n = n;
    record.setHeader(header);
    uint32_t returned = 0;
    if (!record.exchange(code, isRead, data, &returned)) {
        // A refused read shows in the returned status alone; the trace line is written for writes.
        if (!isRead)
            PLEXA_TRACE("OSPhysicalMemWrite", kError, "ERROR in OSPhysicalMemWrite ret = %dBytes Returned%ld",
                        0, static_cast<long>(returned));
        return kRefused;
    }
    return kSuccess;
}

// The target is described by the descriptor, which goes into the header whole, so no address is
// worked out on this side. Otherwise the steps and the answers are those of memoryRequest.
uint32_t dynamicRequest(const char* name, uint32_t code, bool isRead, DynamicBarDescriptor descriptor,
                        SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    uint32_t n = data->size;
    if (!VariableRecord<plexa::DynamicMmioRequest>::fits(n)) return kInvalid;
    VariableRecord<plexa::DynamicMmioRequest> record(n);
    if (!record.allocated()) {
        PLEXA_TRACE(name, kError, "ERROR in %s os_malloc ", name);
        return kNoMemory;
    }
    plexa::DynamicMmioRequest header{};
    header.cpu = CPU_ANY;
    header.bar = descriptor;
    header.n = n;
    record.setHeader(header);
    uint32_t returned = 0;
    if (!record.exchange(code, isRead, data, &returned)) {
        PLEXA_TRACE(name, kError, "ERROR in %s ret =  %dBytes Returned%ld", name, 0,
                    static_cast<long>(returned));
        return kRefused;
    }
    return kSuccess;
}

// Configuration space in pieces of up to 4 bytes from the caller's offset, not aligned.
uint32_t pciWritePieces(const char* name, uint32_t code, uint32_t bdf, uint32_t offset, SizedBuffer* data) {
    // The callers have already tested data for null. A size of 0 sends nothing and answers
    // kSuccess.
    const uint32_t n = data->size;
    for (uint32_t written = 0; written < n;) {
        // Six bytes from offset 0x41 go out as four bytes at 0x41 and two at 0x45. The last piece
        // is whatever remains, so no byte outside the caller's range is sent.
        uint32_t k = std::min(n - written, kPciDword);
        plexa::PciConfigRequest record{};
        record.bdf = bdf;
        record.offset = offset + written;
        record.size = k;
        // A piece shorter than 4 bytes fills the first bytes of the value; the rest stay 0 from
        // the zeroed record, and the size field tells how many count.
        std::memcpy(&record.value, SizedBufferData(data) + written, k);
        uint32_t returned = 0;
        if (!sendRecord(code, &record, &returned)) {
            PLEXA_TRACE(name, kError, "ERROR in %s ret =  %dBytes Returned%ld", name, 0,
                        static_cast<long>(returned));
            // The loop stops at the first refused piece. Pieces before it have already been sent
            // and are not undone, so a refused write can be partly carried out.
            return kRefused;
        }
        written += k;
    }
    return kSuccess;
}

// Enhanced configuration space of the bdf's segment, one request.
uint32_t ecamRequest(const char* name, uint32_t code, bool isRead, uint32_t bdf, uint32_t offset,
                     SizedBuffer* data) {
    // While the SDEV table flag is set, each access that comes this way is answered with kInvalid
    // before any request is built. Accesses that the callers route through the 32-bit
    // configuration path do not reach this test.
    if (plexa::sdevTablePresent()) {
        if (isRead)
            PLEXA_TRACE(name, kInfo, "SDEV ACPI table is present: Avoiding the PCIEx Read.");
        else
            PLEXA_TRACE(name, kInfo, "SDEV ACPI table is present: Avoiding the PCIEx Write.");
        return kInvalid;
    }
    uint64_t base = 0;
    // The base depends on the segment in the bdf, so it is looked up for each call. A failed
    // lookup hands its own status to the caller instead of kRefused.
    uint32_t status = OSGetPCIExCfgBaseAddr(&base, bdf);
    if (status != kSuccess) {
        PLEXA_TRACE(name, kError, "%s: myPCIExBaseAddr read failed. ret = %d", name,
                    static_cast<int>(status));
        return status;
    }
    const uint32_t n = data->size;
    if (!VariableRecord<plexa::PciExRequest>::fits(n)) return kInvalid;
    VariableRecord<plexa::PciExRequest> record(n);
    if (!record.allocated()) {
        PLEXA_TRACE(name, kError, "ERROR in %s os_malloc ", name);
        return kNoMemory;
    }
    plexa::PciExRequest header{};
    header.cpu = CPU_ANY;
    header.bdf = bdf;
    // Base, bdf and offset travel as separate fields; they are not added up on this side.
    header.ecamBase = base;
    header.offset = offset;
    // Reads and writes share one request code, so this field is what tells them apart. Its value
    // has to agree with the isRead passed to exchange, which decides the direction of the copy.
    header.operation = isRead ? 0 : 1;
    header.n = n;
    record.setHeader(header);
    uint32_t returned = 0;
    if (!record.exchange(code, isRead, data, &returned)) {
        PLEXA_TRACE(name, kError, "ERROR in %s ret = %dBytes Returned%ld", name, 0,
                    static_cast<long>(returned));
        return kRefused;
    }
    return kSuccess;
}

// The 32-bit path serves what ends below offset 256 on segment 0.
bool takesConfigPath(uint32_t bdf, uint32_t offset, const SizedBuffer* data) {
    // The sum is taken in 64 bits, so an offset near the top of the 32-bit range cannot wrap round
    // to a small one. Four bytes at 0xF8 end at 252 and pass; four at 0xFC end at 256 and do not.
    // The bits of the bdf above the low 16 are the segment.
    return uint64_t{offset} + data->size < kPciConfigSize && (bdf >> 16) == 0;
}

// A request on the caller's own record that answers 5 when refused.
template <class Record>
uint32_t recordRequest(uint32_t code, Record* record, uint32_t outLength = sizeof(Record)) {
    // A refused request leaves no trace line here, unlike tracedRecordRequest, so the status is
    // all the caller gets.
    if (record == nullptr) return kNullPointer;
    uint32_t returned = 0;
    return sendRecord(code, record, &returned, outLength) ? kSuccess : kFailure;
}

// A request on the caller's own record; a refused one leaves the caller's line and answers `refused`.
template <class Record>
uint32_t tracedRecordRequest(const char* name, uint32_t code, Record* record, const char* refusedFormat,
                             uint32_t refused, uint32_t outLength = sizeof(Record)) {
    // The answer lands directly in the caller's record, without a copy in between. Functions that
    // must keep the caller's fields apart from the driver's build their own request and use
    // sendTraced.
    if (record == nullptr) return kNullPointer;
    return sendTraced(name, code, record, refusedFormat, outLength) ? kSuccess : refused;
}

// The request has no input, and the 4-byte answer is written straight into the caller's word.
uint32_t versionWord(const char* name, uint32_t code, uint32_t* version, const char* refusedFormat) {
    if (version == nullptr) return kNullPointer;
    return controlTraced(name, code, nullptr, 0, version, sizeof(uint32_t), refusedFormat) ? kSuccess
                                                                                           : kFailure;
}

// For requests that consist of their code alone, with no bytes in either direction. A refusal
// leaves two trace lines, the second with the system's error number.
uint32_t noBufferRequest(const char* name, uint32_t code) {
    uint32_t returned = 0;
    if (!plexa::deviceControl(code, nullptr, 0, nullptr, 0, &returned)) {
        PLEXA_TRACE(name, kError, "ERROR in %s ret =  %dBytes Returned%ld", name, 0,
                    static_cast<long>(returned));
        PLEXA_TRACE(name, kError, "GetLastError %u", static_cast<unsigned>(vorn::win::GetLastError()));
        return kFailure;
    }
    return kSuccess;
}

}  // namespace

// The value comes back in the caller's own record. The register numbers 0 and 0xFFFF are not
// filtered here; OSReadMSRList filters them itself before it falls back on this function.
uint32_t OSReadMSR(MSRRecord* record) {
    return tracedRecordRequest("OSReadMSR", plexa::kPlexaReadMSR, record,
                               "ERROR in OSReadMSR ret =  %d Bytes Returned%ld", kRefused);
}

uint32_t OSReadMSRList(MSRRecord* records, uint32_t count, uint32_t* statuses) {
    // The return value tells that the statuses were filled in, not that the reads succeeded, so a
    // caller has to look at the status of each entry. A count of 0 sends nothing and answers
    // kSuccess.
    if (records == nullptr || statuses == nullptr) return kNullPointer;
    // The registers ReadMSR refuses are not sent; the others go in lists of at most
    // kMSRListMaxEntries, each entry coming back with its own status.
    std::vector<uint32_t> sent;
    // The list holds indices into the caller's arrays, which tie a packed entry back to its place.
    // For registers 0, 0x10, 0xFFFF and 0x1A2 it becomes 1 and 3, and statuses 0 and 2 are set to
    // kInvalid at once.
    sent.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].msr == 0 || records[i].msr == 0xFFFF) {
            statuses[i] = kInvalid;
        } else {
            sent.push_back(i);
        }
    }
    constexpr uint32_t kEntry = sizeof(MSRRecord);
    std::vector<uint8_t> buffer;
    // Each round sends one list and first counts entries of the sent list, not of the caller's
    // array. When every register was filtered out, the loop does not run.
    for (std::size_t first = 0; first < sent.size(); first += plexa::kMSRListMaxEntries) {
        const auto n =
            static_cast<uint32_t>(std::min<std::size_t>(sent.size() - first, plexa::kMSRListMaxEntries));
        const uint32_t length = sizeof(plexa::MSRListRequest) + n * kEntry;
        // Filling the whole buffer anew clears the previous round's answers, which would otherwise
        // go out again with the next list.
        buffer.assign(length, 0);
        // The second header field is the length of the entries in bytes, not their number: two
        // entries give 2 * sizeof(MSRRecord).
        plexa::storeRecord(buffer.data(), plexa::MSRListRequest{0, n * kEntry});
        for (uint32_t k = 0; k < n; ++k) {
            // Just the CPU and the register number are taken from the caller, so old contents or a
            // leftover reserved field in its records do not reach the driver.
            MSRRecord entry{};
            entry.cpu = records[sent[first + k]].cpu;
            entry.msr = records[sent[first + k]].msr;
            plexa::storeRecord(buffer.data() + sizeof(plexa::MSRListRequest) + k * kEntry, entry);
        }
        uint32_t returned = 0;
        // An answer of any other length is treated like a refusal, because entries missing from it
        // would still hold the bytes that were sent. The whole list is then read again one
        // register at a time, so it costs up to n further requests.
        if (!send(plexa::kPlexaReadMSRList, buffer.data(), length, length, &returned) || returned != length) {
            // A driver without the list request answers each read on its own.
            for (uint32_t k = 0; k < n; ++k) statuses[sent[first + k]] = OSReadMSR(&records[sent[first + k]]);
            continue;
        }
        for (uint32_t k = 0; k < n; ++k) {
            const auto entry =
                plexa::loadRecord<MSRRecord>(buffer.data() + sizeof(plexa::MSRListRequest) + k * kEntry);
            MSRRecord& record = records[sent[first + k]];
            // The reserved field of a returned entry carries that entry's own status. A failed
            // entry leaves the caller's record unchanged and does not affect the entries after it.
            if (entry.reserved != plexa::kStatusSuccess) {
                statuses[sent[first + k]] = kRefused;
                continue;
            }
            // The two halves of the value are copied alone, so the CPU and register number in the
            // caller's record stay as they were asked for.
            record.hiContent = entry.hiContent;
            record.loContent = entry.loContent;
            statuses[sent[first + k]] = kSuccess;
        }
    }
    return kSuccess;
}

// The record doubles as the output buffer of the request, so a caller that needs the written value
// afterwards should keep its own copy.
uint32_t OSWriteMSR(MSRRecord* record) {
    return tracedRecordRequest("OSWriteMSR", plexa::kPlexaWriteMSR, record,
                               "ERROR in OSWriteMSR ret =  %d Bytes Returned%ld", kRefused);
}

// The port record carries one 32-bit value, so only the widths 1, 2 and 4 are sent.
static bool portWidth(uint32_t size) {
    return size == 1 || size == 2 || size == 4;
}

uint32_t OSReadPort(uint16_t port, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    // The width is tested before anything is sent, and it also bounds the copy below: more than 4
    // bytes would read past the record's value.
    if (!portWidth(data->size)) return kInvalid;
    plexa::PortRequest record{};
    record.cpu = CPU_ANY;
    record.port = port;
    record.size = data->size;
    if (!sendTraced("OSReadPort", plexa::kPlexaReadPort, &record,
                    "ERROR in OSReadPort ret = %dBytes Returned%ld"))
        return kRefused;
    // The low-order bytes come first on this platform, so a 2-byte read that answers 0x1234 stores
    // 0x34 and then 0x12.
    std::memcpy(SizedBufferData(data), &record.value, data->size);
    return kSuccess;
}

uint32_t OSWritePort(uint16_t port, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    if (!portWidth(data->size)) return kInvalid;
    plexa::PortRequest record{};
    record.cpu = CPU_ANY;
    record.port = port;
    record.size = data->size;
    // The bytes beyond the width stay 0 from the zeroed record. A 1-byte write of 0x80 goes out as
    // the value 0x00000080 with size 1.
    std::memcpy(&record.value, SizedBufferData(data), data->size);
    if (!sendTraced("OSWritePort", plexa::kPlexaWritePort, &record,
                    "ERROR in OSWritePort ret = %dBytes Returned%ld"))
        return kRefused;
    return kSuccess;
}

uint32_t OSReadCPUID(uint32_t cpu, CPUIDRecord* block) {
    const char* name = "OSReadCPUID";
    // The count covers all processor groups, so CPU numbers run on across groups and are not
    // limited to the 64 processors of one group.
    uint32_t count = vorn::win::GetActiveProcessorCount(vorn::win::ALL_PROCESSOR_GROUPS);
    PLEXA_TRACE(name, kInfo, "Number of logical processors : %d", static_cast<int>(count));
    // With 8 logical processors, 7 is accepted and 8 is not; CPU_ANY is let through by name. This
    // test comes before the null test, so a call with both faults answers kInvalid.
    if (cpu >= count && cpu != CPU_ANY) return kInvalid;
    if (block == nullptr) return kNullPointer;
    plexa::CpuidRequest record{};
    record.cpu = cpu;
    // The caller's registers are input as well as output: they go out with the request, and the
    // answer replaces them after a success. A block reused for a second query has to be set up
    // again first.
    record.regs = *block;
    if (!sendTraced(name, plexa::kPlexaReadCPUID, &record, "ERROR in OSReadCPUID ret =  %dBytes Returned%ld"))
        return kRefused;
    *block = record.regs;
    return kSuccess;
}

uint32_t OSCalcNonTurbo(NonTurboRequest* record) {
    return tracedRecordRequest("OSCalcNonTurbo", plexa::kPlexaCalcFreqNonTurbo, record,
                               "ERROR in OSDriverCalcNonTurbo ret =  %dBytes Returned%ld", kFailure);
}

uint32_t OSPCIRead(uint32_t bdf, uint32_t offset, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    const uint32_t n = data->size;
    // The hypervisor flag from the last successful initialisation picks the request code; the
    // record and the loop are the same for both.
    const uint32_t code = plexa::hyperVEnabled() ? plexa::kPlexaPCIReadHyperV : plexa::kPlexaPCIRead;
    // Whole dwords are read; the caller's bytes start `lead` bytes into the first one.
    uint32_t lead = offset < kPciConfigSize ? offset % kPciDword : 0;
    // Seven bytes from 0x3E give lead 2 and aligned 0x3C. The dwords at 0x3C, 0x40 and 0x44 then
    // supply 2, 4 and 1 bytes. From offset 256 on, lead is 0 and the offset goes out as given.
    uint32_t aligned = offset - lead;
    for (uint32_t done = 0; done < n;) {
        plexa::PciConfigRequest record{};
        record.bdf = bdf;
        record.offset = aligned;
        record.size = kPciDword;
        // A refusal part way leaves the bytes of the earlier dwords in the caller's buffer, so its
        // contents count only after kSuccess.
        if (!sendTraced("OSPCIRead", code, &record, "ERROR in OSPCIRead ret = %dBytes Returned%ld"))
            return kRefused;
        uint32_t k = std::min(n - done, kPciDword - lead);
        std::memcpy(SizedBufferData(data) + done, reinterpret_cast<const uint8_t*>(&record.value) + lead, k);
        done += k;
        // Later dwords are used from their first byte, since just the first one can begin before
        // the caller's offset.
        lead = 0;
        aligned += kPciDword;
    }
    return kSuccess;
}

uint32_t OSPCIWrite(uint32_t bdf, uint32_t offset, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    // Writes are not widened to whole dwords as reads are. That would put bytes the caller did not
    // give into neighbouring registers, so the pieces keep the caller's own offset and size.
    const uint32_t code = plexa::hyperVEnabled() ? plexa::kPlexaPCIWriteHyperV : plexa::kPlexaPCIWrite;
    return pciWritePieces("OSPCIWrite", code, bdf, offset, data);
}

uint32_t OSPCIExRead(uint32_t bdf, uint32_t offset, SizedBuffer* data) {
    // The null test has to come first, because takesConfigPath and ecamRequest both read the
    // buffer's size without one. The same holds for the other three functions that choose between
    // the two paths.
    if (data == nullptr) return kNullPointer;
    // Accesses that end low enough on segment 0 avoid the enhanced path, and with it the base
    // lookup and the SDEV test. They still work when the SDEV table makes ecamRequest answer
    // kInvalid.
    if (takesConfigPath(bdf, offset, data)) return OSPCIRead(bdf, offset, data);
    return ecamRequest("OSPCIExRead", plexa::kPlexaPCIExAccess, true, bdf, offset, data);
}

uint32_t OSPCIExWrite(uint32_t bdf, uint32_t offset, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    // The read and the write use the same test, so a value written through one path is read back
    // through the same one, given equal offset and size.
    if (takesConfigPath(bdf, offset, data)) return OSPCIWrite(bdf, offset, data);
    return ecamRequest("OSPCIExWrite", plexa::kPlexaPCIExAccess, false, bdf, offset, data);
}

uint32_t OSDGPCIDeviceRead(uint32_t bdf, uint32_t offset, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    // Low offsets on segment 0 use the ordinary configuration read, with its choice of hypervisor
    // code; the device's own request code serves the rest.
    if (takesConfigPath(bdf, offset, data)) return OSPCIRead(bdf, offset, data);
    return ecamRequest("OSDGPCIDeviceRead", plexa::kPlexaDGPCIDeviceAccess, true, bdf, offset, data);
}

uint32_t OSDGPCIDeviceWrite(uint32_t bdf, uint32_t offset, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    // The first 256 bytes go in pieces through the device's own write, whatever the segment.
    if (offset < kPciConfigSize)
        return pciWritePieces("OSDGPCIDeviceWrite", plexa::kPlexaDGPCIDeviceWrite, bdf, offset, data);
    // Reached for offsets of 256 and above. The start offset alone decides here, while the read
    // also looks at the end of the access and at the segment.
    return ecamRequest("OSDGPCIDeviceWrite", plexa::kPlexaDGPCIDeviceAccess, false, bdf, offset, data);
}

// The memory-mapped, stored, GPIO and table requests: one memory record each.
// X(OS function, request code, address field, true for a read, refused-request line, allocation line)
#define PLEXA_MEMORY_REQUESTS(X)                                                                             \
    X(OSPCIMMIORead, kPlexaPCIMMIORead, Final, true, "ERROR in OSPCIMMIORead ret =  %dBytes Returned%ld",    \
      "ERROR in OSPCIMMIORead in os_malloc ")                                                                \
    X(OSPCIMMIOWrite, kPlexaPCIMMIOWrite, Final, false, "ERROR in OSPCIMMIOWrite ret = %dBytes Returned%ld", \
      "ERROR in OSPCIMMIOWrite os_malloc ")                                                                  \
    X(OSPCIMMIOReadStored, kPlexaPCIMMIOReadStored, BasePlusOffset, true,                                    \
      "ERROR in OSPCIMMIOReadStored ret =  %dBytes Returned%ld",                                             \
      "ERROR in OSPCIMMIOReadStored in os_malloc ")                                                          \
    X(OSPCIMMIOWriteStored, kPlexaPCIMMIOWriteStored, BasePlusOffset, false,                                 \
      "ERROR in OSPCIMMIOWriteStored ret = %dBytes Returned%ld", "ERROR in OSPCIMMIOWriteStored os_malloc ") \
    X(OSMMIOReadGPIO, kPlexaMMIOReadGPIO, BasePlusOffset, true,                                              \
      "ERROR in OSMMIOReadGPIO ret =  %dBytes Returned%ld", "ERROR in OSMMIOReadGPIO in os_malloc ")         \
    X(OSMMIOWriteGPIO, kPlexaMMIOWriteGPIO, BasePlusOffset, false,                                           \
      "ERROR in OSMMIOWriteGPIO ret = %dBytes Returned%ld", "ERROR in OSMMIOWriteGPIO os_malloc ")           \
    X(OSGetSystemTables, kPlexaGetSystemTables, BasePlusOffset, true,                                        \
      "ERROR in OSGetSystemTables ret =  %dBytes Returned%ld", "ERROR in OSGetSystemTables in os_malloc ")

// The function name is also turned into the text that the trace lines carry. The code and address
// columns are bare names, which get their plexa:: and Address:: prefixes here.
#define PLEXA_DEFINE_MEMORY_REQUEST(function, code, address, isRead, refusedLine, allocLine)       \
    uint32_t function(uint64_t base, uint32_t offset, SizedBuffer* data) {                         \
        return memoryRequest(#function, plexa::code, Address::address, isRead, base, offset, data, \
                             refusedLine, allocLine);                                              \
    }
// Defines the seven functions of the table. A new row also needs its declaration in PlexaOs.h, and
// a new read needs its code in the read list of PlexaPoll.cpp, or sending it ends the sharing of
// memory-mapped replies.
PLEXA_MEMORY_REQUESTS(PLEXA_DEFINE_MEMORY_REQUEST)
#undef PLEXA_DEFINE_MEMORY_REQUEST

uint32_t OSPCIMMIOReadDynamic(DynamicBarDescriptor descriptor, SizedBuffer* data) {
    // The bool has to match the request code, because it alone decides whether the caller's bytes
    // are sent or overwritten.
    return dynamicRequest("OSPCIMMIOReadDynamic", plexa::kPlexaPCIMMIOReadDynamic, true, descriptor, data);
}

uint32_t OSPCIMMIOWriteDynamic(DynamicBarDescriptor descriptor, SizedBuffer* data) {
    return dynamicRequest("OSPCIMMIOWriteDynamic", plexa::kPlexaPCIMMIOWriteDynamic, false, descriptor, data);
}

uint32_t OSPCIMMIOReadPvtPCHConfigSpace(PCHSidebandAddress address, SizedBuffer* data) {
    const char* name = "OSPCIMMIOReadPvtPCHConfigSpace";
    if (data == nullptr) return kNullPointer;
    const uint32_t n = data->size;
    if (!VariableRecord<plexa::PchConfigRequest>::fits(n)) return kInvalid;
    VariableRecord<plexa::PchConfigRequest> record(n);
    if (!record.allocated()) {
        PLEXA_TRACE(name, kError, "ERROR in OSPCIMMIOReadPvtPCHConfigSpace in os_malloc ");
        return kNoMemory;
    }
    // The sideband address goes out as its three parts, base, port and offset, and is not combined
    // on this side. The data size follows in n, and the zeroed data area behind the header
    // receives the answer.
    plexa::PchConfigRequest header{};
    header.cpu = CPU_ANY;
    header.base = address.base;
    header.portId = address.portId;
    header.offset = address.offset;
    header.n = n;
    record.setHeader(header);
    uint32_t returned = 0;
    if (!record.exchange(plexa::kPlexaPCIMMIOReadPvtPCHConfigSpace, true, data, &returned)) {
        PLEXA_TRACE(name, kError, "ERROR in OSPCIMMIOReadPvtPCHConfigSpace ret =  %dBytes Returned%ld", 0,
                    static_cast<long>(returned));
        return kRefused;
    }
    return kSuccess;
}

uint32_t OSPhysicalMemRead(uint32_t theCpu, uint64_t address, SizedBuffer* data) {
    return physicalRequest(plexa::kPlexaPhysicalMemRead, true, theCpu, address, data);
}

uint32_t OSPhysicalMemWrite(uint32_t theCpu, uint64_t address, SizedBuffer* data) {
    return physicalRequest(plexa::kPlexaPhysicalMemWrite, false, theCpu, address, data);
}

// The second parameter is ignored. The port is passed apart from the register block, while the CPU
// is taken out of the block.
uint32_t OSGenerateSMI(uint16_t smiPort, const void* /*notUsed*/, SmiRegisterBlock* block) {
    if (block == nullptr) return kNullPointer;
    plexa::mySMIStruct record{};
    record.cpu = block->cpu;
    record.port = smiPort;
    // The whole block is copied by bytes to the place that starts at block12, so mySMIStruct needs
    // room for sizeof(SmiRegisterBlock) bytes from there on. A change to either layout has to keep
    // that true.
    std::memcpy(reinterpret_cast<uint8_t*>(&record) + offsetof(plexa::mySMIStruct, block12), block,
                sizeof(SmiRegisterBlock));
    uint32_t returned = 0;
    if (!sendRecord(plexa::kPlexaGenerateSMI, &record, &returned)) {
        PLEXA_TRACE("OSGenerateSMI", kError, "OSGenerateSMI: kPlexaGenerateSMI Failed");
        // The system's error number is the answer; one that reads as success is reported as a failure.
        vorn::win::DWORD error = vorn::win::GetLastError();
        // The system's number 1, invalid function, equals kSuccess and would read as a success.
        // Other numbers pass through unchanged, so the result may be a value outside the library's
        // own status codes.
        return error == kSuccess ? kFailure : error;
    }
    // Two registers are handed back; the other fields of the caller's block keep what it put
    // there.
    block->rcx = record.rcx;
    block->rsi = record.rsi;
    return kSuccess;
}

uint32_t OSLockAndFlashKsc(PlexaFlashRecord* record, uint32_t* result) {
    if (record == nullptr || result == nullptr) return kNullPointer;
    // The image has to follow the record directly in the caller's memory, as both go out in one
    // input of the summed length. This test keeps that sum within the 32 bits of the request's
    // length.
    if (record->imageLength > UINT32_MAX - sizeof(PlexaFlashRecord)) return kInvalid;
    uint32_t inLength = static_cast<uint32_t>(sizeof(PlexaFlashRecord) + record->imageLength);
    uint32_t returned = 0;
    // The driver's answer goes into the separate result word, not into the record. The return
    // value tells whether the request was carried, so a caller needs to look at both.
    return plexa::deviceControl(plexa::kPlexaLockAndFlashKsc, record, inLength, result, sizeof(uint32_t),
                                &returned)
               ? kSuccess
               : kFailure;
}

// The last argument sets the output length to 0, so the driver has no room to answer and the
// record is input alone.
uint32_t OSEnterCstate(PlexaCstateRecord* record) {
    return tracedRecordRequest("OSEnterCstate", plexa::kPlexaEnterCstate, record,
                               "ERROR in OSEnterCstate ret = %d Bytes Returned%ld", kFailure, 0);
}

uint32_t OSGenerateIPI(uint32_t cpu) {
    // The CPU number is the whole record. The driver may answer into the same word, and that
    // answer is dropped.
    uint32_t word = cpu;
    if (!sendTraced("OSGenerateIPI", plexa::kPlexaGenerateIPI, &word,
                    "ERROR in OSGenerateIPI ret = %d Bytes Returned%ld"))
        return kFailure;
    return kSuccess;
}

// Works like OSGenerateIPI, except that the output length is 0, so no answer is taken at all.
uint32_t OSInvalidateWriteBack(uint32_t cpu) {
    uint32_t word = cpu;
    if (!sendTraced("OSInvalidateWriteBack", plexa::kPlexaInvalidateWriteBack, &word,
                    "ERROR in OSInvalidateWriteBack ret =  %dBytes Returned%ld", 0))
        return kFailure;
    return kSuccess;
}

// The list data has to follow the record directly in the caller's memory, because both are sent as
// one input. Nothing comes back, and a refusal answers kRefused.
uint32_t OSServerAllowlistInit(PlexaAllowlistRecord* record) {
    if (record == nullptr) return kNullPointer;
    if (!controlTraced("OSServerAllowlistInit", plexa::kPlexaServerAllowlistInit, record,
                       static_cast<uint32_t>(sizeof(PlexaAllowlistRecord) + record->length), record, 0,
                       "ERROR in OSServerAllowlistInit ret =  %dBytes Returned%ld"))
        return kRefused;
    return kSuccess;
}

uint32_t OSDGPCIDeviceInit() {
    return noBufferRequest("OSDGPCIDeviceInit", plexa::kPlexaDGPCIDeviceInit);
}

uint32_t OSSystemTablesInit() {
    return noBufferRequest("OSSystemTablesInit", plexa::kPlexaSystemTablesInit);
}

// Also a request without buffers, but sent through controlTraced, so a refusal leaves one trace
// line without the system's error number.
uint32_t OSResetMemTargetStart() {
    return controlTraced("OSResetMemTargetStart", plexa::kPlexaResetMemTargetStart, nullptr, 0, nullptr, 0,
                         "ERROR in OSResetMemTargetStart ret = %d Bytes Returned%ld")
               ? kSuccess
               : kFailure;
}

// A pool is named by its bounds here and in OSRemoveTargetPool; the index field stays 0 in both. A
// refusal is not traced when adding, but it is when removing.
uint32_t OSAddTargetPool(uint64_t lower, uint64_t upper) {
    plexa::PoolRangeRequest record{};
    record.lower = lower;
    record.upper = upper;
    uint32_t returned = 0;
    return sendRecord(plexa::kPlexaAddTargetPool, &record, &returned) ? kSuccess : kFailure;
}

uint32_t OSRemoveTargetPool(uint64_t lower, uint64_t upper) {
    plexa::PoolRangeRequest record{};
    record.lower = lower;
    record.upper = upper;
    if (!sendTraced("OSRemoveTargetPool", plexa::kPlexaRemoveTargetPool, &record,
                    "ERROR in OSRemoveTargetPool ret = %d Bytes Returned%ld"))
        return kFailure;
    return kSuccess;
}

// The same record works the other way round here: the index goes out and the bounds come back. The
// caller's two values are written after a success, so a refusal leaves both unchanged.
uint32_t OSGetTargetPoolBounds(uint32_t index, uint64_t* lower, uint64_t* upper) {
    if (lower == nullptr || upper == nullptr) return kNullPointer;
    plexa::PoolRangeRequest record{};
    record.poolIndex = index;
    if (!sendTraced("OSGetTargetPoolBounds", plexa::kPlexaGetTargetPoolBounds, &record,
                    "ERROR in OSGetTargetPoolBounds ret = %d Bytes Returned%ld"))
        return kFailure;
    *lower = record.lower;
    *upper = record.upper;
    return kSuccess;
}

uint32_t OSGetNumberOfPools(uint32_t* count) {
    if (count == nullptr) return kNullPointer;
    // The answer is received in a local word first, so the caller's count keeps its old value when
    // the request is refused.
    uint32_t word = 0;
    if (!sendTraced("OSGetNumberOfPools", plexa::kPlexaGetNumberOfPools, &word,
                    "ERROR in OSGetNumberOfPools ret = %d Bytes Returned%ld"))
        return kFailure;
    *count = word;
    return kSuccess;
}

uint32_t OSMemTargetAllocate(PlexaTargetRecord* record) {
    if (record == nullptr) return kNullPointer;
    // A fresh record takes just the size and the two limits, so addresses left in the caller's
    // record from an earlier allocation are not sent. A refusal leaves the caller's record
    // unchanged.
    PlexaTargetRecord request{};
    request.size = record->size;
    request.lowest = record->lowest;
    request.highest = record->highest;
    if (!sendTraced("OSMemTargetAllocate", plexa::kPlexaMemTargetAllocate, &request,
                    "ERROR in OSMemTargetAllocate ret = %d Bytes Returned%ld"))
        return kFailure;
    // These four answers describe the allocation, and OSMemTargetFree sends the caller's record as
    // it stands. The caller therefore has to keep the record until it frees the memory.
    record->physical = request.physical;
    record->userAddress = request.userAddress;
    record->kernelAddress = request.kernelAddress;
    record->mdlHandle = request.mdlHandle;
    return kSuccess;
}

uint32_t OSMapMemory(PlexaTargetRecord* record) {
    if (record == nullptr) return kNullPointer;
    PlexaTargetRecord request{};
    // The physical address is input here, where OSMemTargetAllocate gets it as an answer. The
    // limits are not sent.
    request.size = record->size;
    request.physical = record->physical;
    if (!sendTraced("OSMapMemory", plexa::kPlexaMapMemory, &request,
                    "ERROR in OSMapMemory ret = %d Bytes Returned%ld"))
        return kFailure;
    // The size and physical address in the caller's record are left alone; the two mapped
    // addresses and the handle are added for the later OSUnMapMemory.
    record->userAddress = request.userAddress;
    record->kernelAddress = request.kernelAddress;
    record->mdlHandle = request.mdlHandle;
    return kSuccess;
}

// The record goes out whole, so it should be the one that OSMemTargetAllocate filled. It is not
// cleared on this side afterwards, and a caller must not take its addresses as still valid.
uint32_t OSMemTargetFree(PlexaTargetRecord* record) {
    return tracedRecordRequest("OSMemTargetFree", plexa::kPlexaMemTargetFree, record,
                               "ERROR in OSMemTargetFree ret = %d Bytes Returned%ld", kFailure);
}

// Undoes OSMapMemory and needs the record that call filled, with its addresses and handle.
uint32_t OSUnMapMemory(PlexaTargetRecord* record) {
    return tracedRecordRequest("OSUnMapMemory", plexa::kPlexaUnMapMemory, record,
                               "ERROR in OSUnMapMemory ret = %d Bytes Returned%ld", kFailure);
}

uint32_t OSGetTriggerMemory(uint64_t* physicalAddress, uint64_t* size) {
    if (physicalAddress == nullptr || size == nullptr) return kNullPointer;
    // The record goes out zeroed, since there is nothing to ask for. Of the answer just the
    // address and size are passed on; any other field the driver fills is dropped.
    PlexaTargetRecord request{};
    if (!sendTraced("OSGetTriggerMemory", plexa::kPlexaGetTriggerMemory, &request,
                    "ERROR in OSGetTriggerMemory ret = %d Bytes Returned%ld"))
        return kFailure;
    *physicalAddress = request.physical;
    *size = request.size;
    return kSuccess;
}

// Here the caller's own record is sent and answered in place, so whatever it holds beforehand goes
// to the driver too.
uint32_t OSGetBIOSGBTData(PlexaTargetRecord* record) {
    return tracedRecordRequest("OSGetBIOSGBTData", plexa::kPlexaGetBIOSGBTData, record,
                               "ERROR in OSGetBIOSGBTData ret = %d Bytes Returned%ld", kFailure);
}

// No trace line is written here on a refusal; AllocatePhysicalMemory hands the status to
// traceExit.
uint32_t OSAllocatePhysicalMemory(PlexaPhysicalAllocRecord* record) {
    return recordRequest(plexa::kPlexaAllocatePhysicalMemory, record);
}

// Sends the whole record, so the caller has to pass the one its allocation filled.
uint32_t OSFreePhysicalMemory(PlexaPhysicalAllocRecord* record) {
    return recordRequest(plexa::kPlexaFreePhysicalMemory, record);
}

uint32_t OSGetPlexaDriverVersion(LibVersion* version) {
    if (version == nullptr) return kNullPointer;
    plexa::VersionRecord answer{};
    if (!sendTraced("OSGetPlexaDriverVersion", plexa::kPlexaGetDriverVersion, &answer,
                    "ERROR in OSGetPlexaDriverVersion ret = %d Bytes Returned%ld"))
        return kFailure;
    // The copy below goes by bytes, so the two types need the same field order as well as the same
    // size. This assertion catches a difference in size alone.
    static_assert(sizeof(answer) == sizeof(*version));
    std::memcpy(version, &answer, sizeof(*version));
    // Each text stays terminated inside its field, whatever the driver answered.
    version->major[sizeof(version->major) - 1] = 0;
    version->minor[sizeof(version->minor) - 1] = 0;
    version->build[sizeof(version->build) - 1] = 0;
    version->revision[sizeof(version->revision) - 1] = 0;
    return kSuccess;
}

// The three library versions come as one raw 32-bit word, unlike the driver's version, which is
// four texts.
uint32_t OSGetCPULibVersion(uint32_t* version) {
    return versionWord("OSGetCPULibVersion", plexa::kPlexaGetCPULibVersion, version,
                       "ERROR in OSGetCPULibVersion ret =  %d Bytes Returned");
}

uint32_t OSGetIOLibVersion(uint32_t* version) {
    return versionWord("OSGetIOLibVersion", plexa::kPlexaGetIOLibVersion, version,
                       "ERROR in OSGetIOLibVersion ret =  %dBytes Returned%ld");
}

uint32_t OSGetPCILibVersion(uint32_t* version) {
    return versionWord("OSGetPCILibVersion", plexa::kPlexaGetPCILibVersion, version,
                       "ERROR in OSGetPCILibVersion ret =  %dBytes Returned = %ld");
}
