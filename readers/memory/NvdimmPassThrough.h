#pragma once
// The NVDIMM firmware commands the memory reader sends: each request is wrapped in the
// storage-class-memory pass-through record (I/O control 0x59D80C) and sent to the DIMM's device
// handle. The answer area is cleared before every command and only the bytes the DIMM returned are
// kept, so a short answer never shows an earlier command's bytes; a firmware error in the answer's
// general status fails the command.
#include <cstdint>
#include <vector>

namespace vorn {

inline constexpr std::uint32_t kNvdimmPassThroughIoctl = 0x59D80C;
inline constexpr std::size_t kFwAnswerBytes = 128;

// A command's parameters (at most 128 bytes) or its answer.
struct FwBlock {
    std::uint8_t length = 0;
    std::uint8_t data[kFwAnswerBytes] = {};
};

// The pass-through input for a command word and its parameters (zero-filled, then the fields);
// empty for more than 128 parameter bytes.
std::vector<std::uint8_t> BuildPassThroughInput(std::uint16_t command, const std::uint8_t* parameters,
                                                std::uint32_t parameterLength);
inline constexpr std::uint32_t kPassThroughOutputBytes = 164;

// 0 when the call succeeded and the firmware reported no error; -1 otherwise. At most
// `answerLength` bytes, and no more than the DIMM returned, are copied to `answer`.
std::int32_t SendPassThrough(void* device, std::uint16_t command, const std::uint8_t* parameters,
                             std::uint32_t parameterLength, std::uint8_t* answer, std::uint32_t answerLength);

// 0 success, 1 the pass-through failed, 0xFF the scratch buffer could not be allocated. The scratch
// buffer is allocated on first use into `scratch` (the caller frees it with FreeFwScratch).
std::uint8_t SendFwCommand(std::uint8_t*& scratch, void* device, std::uint8_t opcode, std::uint8_t subOpcode,
                           const FwBlock* parameters, FwBlock* answer);
std::uint8_t NV_GetLogPageSmartHealthInfo(std::uint8_t*& scratch, void* device, std::uint8_t* destination32);
std::uint8_t NV_GetPowerData(std::uint8_t*& scratch, void* device, std::uint8_t* destination128);
void ClearFwScratch(std::uint8_t*& scratch);
void FreeFwScratch(std::uint8_t*& scratch);

// A temperature word of the health log: bits 13:0 in sixteenths of a degree, negative with bit 15.
double DecodeNvdimmTemperature(std::uint16_t word);
// A little-endian 16-bit word of an answer.
std::uint16_t AnswerWord(const std::uint8_t* answer, std::size_t offset);

}  // namespace vorn
