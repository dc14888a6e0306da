/*
 * Builds a firmware command for an NVDIMM, sends it through the Windows device I/O call and hands
 * back the answer bytes. The NV_ queries go through SendFwCommand, which lays out the request and
 * the answer area in a scratch buffer, then through SendPassThrough, which sends the record made
 * by BuildPassThroughInput and checks the call and the firmware status. The scratch pointer is
 * carried from call to call, so it must be null or hold an earlier allocation before a command is
 * sent.
 */
#include "readers/memory/NvdimmPassThrough.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/deviceio/DeviceIo.h"

namespace vorn {
namespace {

constexpr std::size_t kScratchBytes = 4096;
// {4309AC30-0D11-11E4-9191-0800200C9A66} in the Windows GUID byte order.
constexpr std::uint8_t kNvdimmProtocol[16] = {0x30, 0xAC, 0x09, 0x43, 0x11, 0x0D, 0xE4, 0x11,
                                              0x91, 0x91, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

void put32(std::uint8_t* at, std::uint32_t value) {
    std::memcpy(at, &value, 4);
}
std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

}  // namespace

std::vector<std::uint8_t> BuildPassThroughInput(std::uint16_t command, const std::uint8_t* parameters,
                                                std::uint32_t parameterLength) {
    if (parameterLength > kFwAnswerBytes) return {};  // a parameter block holds at most 128 bytes
    // The floor of 12 covers the command word, the length word and four parameter bytes. So 0 to 4
    // parameter bytes give a 40-byte record, and 128 give 136 + 28 = 164.
    const std::uint32_t dataSize = std::max(parameterLength + 8, 12u);
    const std::uint32_t size = std::max(dataSize + 28, 32u);
    std::vector<std::uint8_t> input(size, 0);
    put32(&input[0], 32);
    put32(&input[4], size);
    std::memcpy(&input[8], kNvdimmProtocol, sizeof kNvdimmProtocol);
    put32(&input[24], dataSize);
    put32(&input[28], command);
    put32(&input[32], parameterLength);
    if (parameterLength != 0) std::memcpy(&input[36], parameters, parameterLength);
    return input;
}

std::int32_t SendPassThrough(void* device, std::uint16_t command, const std::uint8_t* parameters,
                             std::uint32_t parameterLength, std::uint8_t* answer,
                             std::uint32_t answerLength) {
    std::vector<std::uint8_t> input = BuildPassThroughInput(command, parameters, parameterLength);
    if (input.empty()) return -1;
    std::vector<std::uint8_t> output(kPassThroughOutputBytes, 0);
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(device, kNvdimmPassThroughIoctl, input.data(),
                              static_cast<win::DWORD>(input.size()), output.data(),
                              static_cast<win::DWORD>(output.size()), &returned, nullptr)) {
        std::printf("IOCTL send failed with Windows Error: %lu\n",
                    static_cast<unsigned long>(win::GetLastError()));
        return -1;
    }
    // The answer data starts at byte 36. With fewer bytes the subtraction below would wrap, and
    // with a count beyond the buffer the copy could read past its end.
    if (returned < 36 || returned > output.size()) return -1;  // no status to read
    std::uint16_t generalStatus = 0;
    std::memcpy(&generalStatus, &output[28], 2);
    if (generalStatus != 0) {
        std::printf("Error with FW Command (%xh). General status %u.\n", command, generalStatus);
        return -1;
    }
    // The length the answer states is capped by what arrived: a stated 128 with 40 bytes returned
    // copies 4.
    const std::uint32_t available = std::min<std::uint32_t>(get32(&output[32]), returned - 36);
    if (answer != nullptr) std::memcpy(answer, &output[36], std::min(answerLength, available));
    return 0;
}

std::uint8_t SendFwCommand(std::uint8_t*& scratch, void* device, std::uint8_t opcode, std::uint8_t subOpcode,
                           const FwBlock* parameters, FwBlock* answer) {
    if (scratch == nullptr) {
        scratch = new (std::nothrow) std::uint8_t[kScratchBytes]();
        if (scratch == nullptr) return 0xFF;
    }
    // The sub-opcode is the high byte: 0x08 with sub-opcode 0x03 gives 0x0308.
    const std::uint16_t command = static_cast<std::uint16_t>(subOpcode << 8 | opcode);
    const std::uint32_t p = parameters != nullptr ? std::min<std::uint32_t>(parameters->length, 128) : 0;
    // The parameters start at byte 8, and a zero word and the answer capacity follow them. With
    // 128 parameter bytes the answer area ends at 16 + 128 + 128 = 272, inside the 4096 allocated.
    put32(scratch, command);
    put32(scratch + 4, p);
    if (p != 0) std::memcpy(scratch + 8, parameters->data, p);
    put32(scratch + 8 + p, 0);
    put32(scratch + 12 + p, kFwAnswerBytes);
    std::uint8_t* answerArea = scratch + 16 + p;
    std::memset(answerArea, 0, kFwAnswerBytes);
    if (SendPassThrough(device, command, scratch + 8, p, answerArea, kFwAnswerBytes) != 0) return 1;
    if (answer != nullptr) {
        std::memcpy(answer->data, answerArea, kFwAnswerBytes);
        answer->length = kFwAnswerBytes;
    }
    return 0;
}

// On failure the destination keeps its old bytes, so callers must check the status. On success it
// must have room for 32 bytes.
std::uint8_t NV_GetLogPageSmartHealthInfo(std::uint8_t*& scratch, void* device, std::uint8_t* destination32) {
    FwBlock answer;
    const std::uint8_t status = SendFwCommand(scratch, device, 0x08, 0x00, nullptr, &answer);
    if (status != 0) {
        std::printf("NV_GetLogPageSmartHealthInfo error: %x\n", status);
    } else if (destination32 != nullptr) {
        std::memcpy(destination32, answer.data, 32);
    }
    return status;
}

std::uint8_t NV_GetPowerData(std::uint8_t*& scratch, void* device, std::uint8_t* destination128) {
    FwBlock parameters;
    parameters.length = 1;
    parameters.data[0] = 4;
    FwBlock answer;
    const std::uint8_t status = SendFwCommand(scratch, device, 0x08, 0x03, &parameters, &answer);
    if (status != 0) {
        std::printf("NV_GetPowerData error: %x\n", status);
    } else if (destination128 != nullptr) {
        std::memcpy(destination128, answer.data, kFwAnswerBytes);
    }
    return status;
}

// Frees nothing, so it suits a pointer that owns no buffer yet; FreeFwScratch releases one.
void ClearFwScratch(std::uint8_t*& scratch) {
    scratch = nullptr;
}

void FreeFwScratch(std::uint8_t*& scratch) {
    delete[] scratch;
    scratch = nullptr;
}

double DecodeNvdimmTemperature(std::uint16_t word) {
    // Bit 15 is a sign flag over a magnitude, not two's complement: 0x8010 is 16 sixteenths
    // negated, -1.0.
    const double value = static_cast<double>(word & 0x3FFF) * 0.0625;
    return (word & 0x8000) != 0 ? -value : value;
}

std::uint16_t AnswerWord(const std::uint8_t* answer, std::size_t offset) {
    return static_cast<std::uint16_t>(answer[offset] | answer[offset + 1] << 8);
}

}  // namespace vorn
