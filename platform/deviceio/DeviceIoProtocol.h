#pragma once
// The wire format between DeviceIoControl in a client process and the driver host serving the
// device: a Unix stream socket in the platform state folder ("devices/<name>.sock", mode 0600).
//
// After accepting, the host checks the peer's credentials (root only) and sends a Hello: status
// 0 and the machine's logical CPU count, or STATUS_ACCESS_DENIED, or STATUS_INSUFFICIENT_RESOURCES
// when it serves as many connections as its descriptors allow (then it closes). A client that
// wants the connection's request ring (DeviceIoRing.h) asks for it on the socket (kRingAskMagic,
// which may go before the Hello has come); the reply carries two descriptors (SCM_RIGHTS), the
// ring's memory and its doorbell, unless the host could not make them; requests that fit a slot
// of the ring then go through it. A connection that never asks costs the host no ring. On the
// socket, each request is a RequestHeader followed by inputLength bytes; each reply a ReplyHeader
// followed by outputBytes bytes (at most the request's outputLength). Requests on one connection
// are answered in order. A header with a bad magic or a length above kMaxBufferLength, or a
// connection that ends inside a request, gets a reply with STATUS_INVALID_PARAMETER and the
// connection is closed; other clients are not affected. Either end closing the socket ends the
// connection, ring included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vorn::platform::deviceio {

constexpr std::uint32_t kHelloMagic = 0x4F4C4548;    // "HELO"
constexpr std::uint32_t kRequestMagic = 0x5152564E;  // "NVRQ"
constexpr std::uint32_t kReplyMagic = 0x5052564E;    // "NVRP"
// A reply followed by mapping notes: views of the machine's memory that the driver made in
// (or removed from) the caller's process during the request.
constexpr std::uint32_t kReplyMappedMagic = 0x4D52564E;  // "NVRM"
// A request on the socket for the reply of ring request number `code` that waits there (it made or
// removed views); no input. The reply is that request's, or STATUS_INVALID_PARAMETER when none waits.
constexpr std::uint32_t kRingFetchMagic = 0x4652564E;  // "NVRF"
// A request on the socket for the connection's ring; no input. The reply, of no output, carries the
// ring's memory and doorbell when its status is 0 (STATUS_INSUFFICIENT_RESOURCES: the host could not
// make them; STATUS_INVALID_PARAMETER: the connection has its ring already).
constexpr std::uint32_t kRingAskMagic = 0x4152564E;  // "NVRA"
constexpr std::uint32_t kMaxBufferLength = 16u << 20;

// Access bits of a handle (FILE_READ_ACCESS 1, FILE_WRITE_ACCESS 2), checked against the
// access bits 15:14 of each control code before the driver sees the request.
constexpr std::uint32_t kAccessRead = 1;
constexpr std::uint32_t kAccessWrite = 2;

struct Hello {
    std::uint32_t magic = kHelloMagic;
    std::int32_t status = 0;
    std::uint32_t cpuCount = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(Hello) == 16);

struct RequestHeader {
    std::uint32_t magic = kRequestMagic;
    std::uint32_t code = 0;
    std::uint32_t inputLength = 0;
    std::uint32_t outputLength = 0;
    std::uint32_t callerCpu = 0;  // the calling thread's current logical CPU
    std::uint32_t access = 0;     // the handle's granted access bits
};
static_assert(sizeof(RequestHeader) == 24);

struct ReplyHeader {
    std::uint32_t magic = kReplyMagic;
    std::int32_t status = 0;        // NTSTATUS
    std::uint32_t information = 0;  // bytes the driver returned (before the output-length cap)
    std::uint32_t outputBytes = 0;  // bytes that follow: min(information, outputLength)
};
static_assert(sizeof(ReplyHeader) == 16);

// After the output bytes of an "NVRM" reply: a MappingNotesHeader, then `count` notes (at most
// kMaxMappingNotes). The shared memory of every Map note arrives with the reply's first bytes as
// SCM_RIGHTS descriptors, in note order; the client maps `size` bytes of each (read-write, shared)
// from page `pageOffset` of the memory at exactly `address`, and unmaps the range of every Unmap
// note. A client that cannot place a view fails the
// request with ERROR_NOT_ENOUGH_MEMORY; the view's memory stays the driver's until the handle closes.
constexpr std::uint32_t kMaxMappingNotes = 8;
enum class MappingKind : std::uint32_t { Map = 1, Unmap = 2 };
struct MappingNotesHeader {
    std::uint32_t count = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(MappingNotesHeader) == 8);
struct MappingNote {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint32_t kind = 0;
    std::uint32_t pageOffset = 0;  // where the view starts in the shared memory, in 4096-byte pages
};
static_assert(sizeof(MappingNote) == 24);

// The socket of a device ("Plexadrv" for "\\.\Plexadrv") in the platform state folder.
std::filesystem::path deviceSocketPath(std::string_view deviceName);

// Either end: sends all n bytes on the stream socket, going on after interrupted sends; false once
// the peer is gone (no SIGPIPE is raised).
bool sendAll(int fd, const void* data, std::size_t n);
// sendAll, with `count` descriptors passed along with the first bytes (SCM_RIGHTS).
bool sendWithFds(int fd, const void* data, std::size_t n, const int* fds, std::size_t count);

}  // namespace vorn::platform::deviceio
