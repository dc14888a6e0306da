#include "platform/deviceio/DeviceIo.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/deviceio/DeviceIoRing.h"
#include "platform/machine/PlatformState.h"
#include "platform/win/FileApi.h"
#include "platform/win/Handles.h"
#include "platform/win/LocalDevices.h"
#include "platform/win/Processors.h"
#include "platform/win/WideText.h"

namespace vorn::platform::deviceio {

namespace {

// Loops because a stream read may return fewer bytes than asked. Plain recv takes no descriptors,
// so this suits only parts of a reply that carry none. End of stream before n bytes counts as
// failure; n of 0 succeeds without a read.
bool readAll(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Descriptors that came with a reply; each is closed once the reply is handled.
struct ReceivedFds {
    std::vector<int> fds;
    // Runs on every return path, so callers that bail out early need no cleanup. The struct is
    // handed around by reference, since a copy would close the same numbers twice. A view mapped
    // from one of these descriptors survives the close, because the mapping keeps its own hold on
    // the memory.
    ~ReceivedFds() {
        for (int fd : fds) {
            ::close(fd);
        }
    }
};

// One read that also takes descriptors passed along with the bytes.
ssize_t receiveWithFds(int fd, void* data, std::size_t n, ReceivedFds& received) {
    iovec iov{data, n};
    // Room for one descriptor per mapping note. The alignment is needed because the CMSG macros
    // read cmsghdr structures directly out of this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMappingNotes)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The close-on-exec flag is set as the descriptors arrive, leaving no moment in which a fork
    // and exec on another thread could inherit them. The raw result goes back to the caller, which
    // handles EINTR and end of stream.
    const ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (r > 0) {
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
                // cmsg_len counts the header as well as the payload. With a 16-byte header and two
                // 4-byte descriptors it is 24, so (24 - 16) / 4 gives 2.
                const std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
                    received.fds.push_back(passed);
                }
            }
        }
    }
    return r;
}

// Makes and removes the views the driver named. false when a view cannot be placed where the
// driver put it (nothing of this reply's views stays made then).
bool applyMappingNotes(const std::vector<MappingNote>& notes, const ReceivedFds& received) {
    // Descriptors pair with the mapping notes in order, and unmap notes use none. For notes map,
    // unmap, map with descriptors 7 and 9, the first note takes 7 and the third takes 9.
    std::size_t nextFd = 0;
    std::vector<std::pair<void*, std::size_t>> made;
    bool ok = true;
    for (const MappingNote& n : notes) {
        // Notes run in the order given, so an unmap can free a range that a later note of the same
        // reply maps again.
        if (n.kind == static_cast<std::uint32_t>(MappingKind::Unmap)) {
            ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(n.address)), n.size);
            continue;
        }
        if (nextFd >= received.fds.size() || n.size == 0) {
            ok = false;
            break;
        }
        void* want = reinterpret_cast<void*>(static_cast<std::uintptr_t>(n.address));
        // MAP_FIXED_NOREPLACE makes the call fail when something already lives at the address,
        // where plain MAP_FIXED would silently replace it. The offset is widened to 64 bits before
        // the multiplication: page 3 becomes byte 12288, and page 0x100000 becomes 4 GiB instead
        // of wrapping to 0.
        void* got = ::mmap(want, n.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                           received.fds[nextFd++], static_cast<off_t>(std::uint64_t{n.pageOffset} * 4096));
        if (got == MAP_FAILED) {
            ok = false;
            break;
        }
        if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE takes it as a hint
            ::munmap(got, n.size);
            ok = false;
            break;
        }
        made.emplace_back(got, n.size);
    }
    // A single failed note undoes the views made by the earlier ones, so the caller never has to
    // deal with half a set.
    if (!ok) {
        for (const auto& [p, size] : made) {
            ::munmap(p, size);
        }
    }
    return ok;
}

// Reads n bytes, taking the descriptors that come with them; false when the stream ends first.
bool receiveWhole(int fd, void* data, std::size_t n, ReceivedFds& received) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = receiveWithFds(fd, static_cast<char*>(data) + got, n - got, received);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool sendAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it the write would raise
        // SIGPIPE, which by default ends the process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Descriptors ride as control data on the first successful send, so n must be at least 1 when
// count is not 0: a send of no bytes returns 0 and is reported as failure. The caller still owns
// its descriptors afterwards, since the receiver gets duplicates.
bool sendWithFds(int fd, const void* data, std::size_t n, const int* fds, std::size_t count) {
    if (count == 0) {
        return sendAll(fd, data, n);
    }
    std::vector<char> control(CMSG_SPACE(sizeof(int) * count), 0);
    iovec iov{const_cast<void*>(data), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * count);
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A partial send has already delivered the descriptors, so the remainder must go without
    // control data or they would arrive twice.
    if (sent <= 0) {
        return false;
    }
    // The rest of the bytes follow plainly.
    return sendAll(fd, static_cast<const char*>(data) + sent, n - static_cast<std::size_t>(sent));
}

std::filesystem::path deviceSocketPath(std::string_view deviceName) {
    return stateDirectory() / "devices" / (std::string(deviceName) + ".sock");
}

// Folds the CPU number into the range the host announced: CPU 18 with a count of 16 is reported as
// 2. A count of 0 means no folding, which also avoids dividing by zero.
std::uint32_t deviceIoCurrentCpu(std::uint32_t cpuCount) {
    const unsigned cpu = win::currentLogicalCpu();
    return cpuCount == 0 ? cpu : cpu % cpuCount;
}

// The status is signed, so it is cast back to unsigned to match the hexadecimal cases: -1073741790
// is 0xC0000022 and gives 5. Anything not listed, including a non-zero success status, ends at
// 317.
std::uint32_t win32ErrorFromStatus(std::int32_t status) {
    switch (static_cast<std::uint32_t>(status)) {
        case 0x00000000u:
            return 0;
        case 0xC0000363u:
            return 1260;  // ERROR_ACCESS_DISABLED_BY_POLICY
        case 0xC0000361u:
            return 1260;
        case 0xC000000Du:
            return 87;  // ERROR_INVALID_PARAMETER
        case 0xC0000017u:
            return 8;  // ERROR_NOT_ENOUGH_MEMORY
        case 0xC000009Au:
            return 1450;  // ERROR_NO_SYSTEM_RESOURCES
        case 0x8000001Au:
            return 259;  // ERROR_NO_MORE_ITEMS
        case 0xC00000BBu:
            return 50;  // ERROR_NOT_SUPPORTED
        case 0xC0000022u:
            return 5;  // ERROR_ACCESS_DENIED
        case 0xC0000023u:
            return 122;  // ERROR_INSUFFICIENT_BUFFER
        case 0xC0000010u:
            return 1;  // ERROR_INVALID_FUNCTION
        case 0xC0000001u:
            return 31;  // ERROR_GEN_FAILURE
        case 0xC00000E5u:
            return 1359;  // ERROR_INTERNAL_ERROR
        default:
            return 317;  // ERROR_MR_MID_NOT_FOUND: no mapping
    }
}

std::shared_ptr<DeviceFile> openDevice(std::string_view win32Path, std::uint32_t desiredAccess,
                                       std::uint32_t& win32Error) {
    constexpr std::string_view prefix = "\\\\.\\";
    if (win32Path.substr(0, prefix.size()) != prefix || win32Path.size() == prefix.size() ||
        win32Path.find_first_of("/\\", prefix.size()) != std::string_view::npos) {
        win32Error = kErrorFileNotFound;
        return nullptr;
    }
    const auto path = deviceSocketPath(win32Path.substr(prefix.size()));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit in sun_path, hence >= and the copy of size +
    // 1 bytes below.
    if (path.native().size() >= sizeof addr.sun_path) {
        win32Error = kErrorFileNotFound;
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        win32Error = kErrorGenFailure;
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is read before the close, which could overwrite it. Only a permission error is
        // told apart; a missing socket and one nobody listens on both look like a missing file.
        win32Error = (errno == EACCES || errno == EPERM) ? kErrorAccessDenied : kErrorFileNotFound;
        ::close(fd);
        return nullptr;
    }
    // The ask for the connection's ring goes at once: its reply follows the Hello without another
    // wait for the host.
    RequestHeader ask;
    ask.magic = kRingAskMagic;
    // The result is only kept for now. A host that refuses the peer may already have closed,
    // making this send fail, and the hello read below must get the chance to report that as access
    // denied.
    const bool asked = sendAll(fd, &ask, sizeof ask);
    Hello hello;
    ReceivedFds received;
    if (!receiveWhole(fd, &hello, sizeof hello, received) || hello.magic != kHelloMagic) {
        // The host closes without a hello only when it refused the peer.
        win32Error = kErrorAccessDenied;
        ::close(fd);
        return nullptr;
    }
    if (hello.status != 0) {
        win32Error = win32ErrorFromStatus(hello.status);
        ::close(fd);
        return nullptr;
    }
    // The ring's memory and doorbell come with the reply's first bytes; without them the socket
    // serves alone.
    ReplyHeader given;
    // The reply must be consumed here whatever its status, because it sits on the stream ahead of
    // the first socket reply. It carries no output, so any announced bytes mean the stream is not
    // understood and the open fails.
    if (!asked || !receiveWhole(fd, &given, sizeof given, received) || given.magic != kReplyMagic ||
        given.outputBytes != 0) {
        win32Error = kErrorGenFailure;
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<RingClientEnd> ring;
    // A refused ring is no error: ring stays null and calls use the socket. With any count other
    // than two, the descriptors remain in received and are closed on return.
    if (given.status == 0 && received.fds.size() == 2) {
        ring = RingClientEnd::attach(received.fds[0], received.fds[1]);
        // Without this, the destructor of received would close descriptors that now belong to the
        // ring.
        received.fds.clear();  // attach took both
    }
    std::uint32_t access = 0;
    // The generic-all bit sets both read and write. With none of the three bits the open still
    // succeeds, with access 0, and that value goes out in every request header.
    if (desiredAccess & (kGenericRead | kGenericAll)) {
        access |= kAccessRead;
    }
    if (desiredAccess & (kGenericWrite | kGenericAll)) {
        access |= kAccessWrite;
    }
    win32Error = 0;
    // From here the DeviceFile owns the socket. A CPU count of 0 is stored as 1, so every call
    // then reports CPU 0 rather than a raw number.
    return std::shared_ptr<DeviceFile>(
        new DeviceFile(fd, access, hello.cpuCount == 0 ? 1 : hello.cpuCount, std::move(ring)));
}

DeviceFile::DeviceFile(int fd, std::uint32_t access, std::uint32_t cpuCount,
                       std::unique_ptr<RingClientEnd> ring)
    : fd_(fd), access_(access), cpuCount_(cpuCount), ring_(std::move(ring)) {}

// The ring end is released while the socket is still open; the descriptor goes last.
DeviceFile::~DeviceFile() {
    ring_.reset();
    ::close(fd_);
}

// Holds the status of the latest completed call on this file, whichever thread made it. Calls
// rejected for bad parameters or a broken connection leave it unchanged.
std::int32_t DeviceFile::lastStatus() const {
    return lastStatus_.load();
}

// Marks the connection unusable and reports a general failure. The exchange lets only the first
// failing thread shut the socket down, which also wakes threads blocked on it; later calls see
// broken_ and get an invalid-handle error.
bool DeviceFile::fail(std::uint32_t& win32Error) {
    // Shut down, not closed: a thread waiting on the ring may still look at the descriptor.
    if (!broken_.exchange(true)) {
        ::shutdown(fd_, SHUT_RDWR);
    }
    win32Error = kErrorGenFailure;
    return false;
}

// Given to the ring wait as its test for a dead peer. It looks at broken_ first, so one thread's
// failure also releases the others. The poll has a zero timeout and never blocks, and since
// readable data is not asked for, waiting bytes do not count as a hangup.
bool DeviceFile::hostGone() const {
    if (broken_.load()) {
        return true;
    }
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The byte count is stored even when the status is a failure, so a caller can see how much output
// came with it. Negative means failure: 0x8000001A has the top bit set, so it fails with error
// 259.
bool DeviceFile::finish(std::int32_t status, std::uint32_t outputBytes, std::uint32_t* returned,
                        std::uint32_t& win32Error) {
    lastStatus_ = status;
    if (returned != nullptr) {
        *returned = outputBytes;
    }
    if (status < 0) {
        win32Error = win32ErrorFromStatus(status);
        return false;
    }
    win32Error = 0;
    return true;
}

bool DeviceFile::control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                         std::uint32_t outputLength, std::uint32_t* returned, std::uint32_t& win32Error) {
    if (returned != nullptr) {
        *returned = 0;
    }
    // A null buffer is fine as long as its length is 0. The length limit is checked before
    // anything is sent, so a refused call leaves the connection usable.
    if ((inputLength != 0 && input == nullptr) || (outputLength != 0 && output == nullptr) ||
        inputLength > kMaxBufferLength || outputLength > kMaxBufferLength) {
        win32Error = kErrorInvalidParameter;
        return false;
    }
    if (broken_.load()) {
        win32Error = kErrorInvalidHandle;
        return false;
    }
    RequestHeader h;
    h.code = code;
    h.inputLength = inputLength;
    h.outputLength = outputLength;
    h.callerCpu = deviceIoCurrentCpu(cpuCount_);
    h.access = access_;
    // The ring is only a faster route. When the sizes do not fit, or submit yields no sequence,
    // the same header goes over the socket below. No socket lock is held while waiting, so a long
    // ring call does not hold up socket calls.
    if (ring_ != nullptr && RingClientEnd::fits(inputLength, outputLength)) {
        if (const auto sequence = ring_->submit(h, input)) {
            if (ring_->wait(*sequence, [this] { return hostGone(); }) == RingClientEnd::Wait::PeerGone) {
                return fail(win32Error);  // the host is gone: its reply never comes
            }
            // The sequence ties this reply to its own request, so threads sharing the ring each
            // collect their own. An invalid reply breaks the whole connection, not just this call.
            const RingClientEnd::Reply r = ring_->collect(*sequence, output, outputLength);
            if (!r.valid) {
                return fail(win32Error);
            }
            if (!r.onSocket) {
                return finish(r.header.status, r.header.outputBytes, returned, win32Error);
            }
            // The reply made or removed views: it waits on the socket, with their memory.
            RequestHeader fetch;
            fetch.magic = kRingFetchMagic;
            // The sequence number travels in the code field and names the waiting reply. From
            // there the exchange runs like any other socket request.
            fetch.code = *sequence;
            std::vector<char> frame(sizeof fetch);
            std::memcpy(frame.data(), &fetch, sizeof fetch);
            std::lock_guard lock(socketMutex_);
            return exchangeLocked(frame, output, outputLength, returned, win32Error);
        }
    }
    // One send for header and input keeps a request to one segment.
    std::vector<char> frame(sizeof h + inputLength);
    std::memcpy(frame.data(), &h, sizeof h);
    if (inputLength != 0) {
        std::memcpy(frame.data() + sizeof h, input, inputLength);
    }
    // Held from sending the request to reading the last byte of its reply. Nothing in the reply is
    // matched against a request, so order on the stream is all that pairs them.
    std::lock_guard lock(socketMutex_);
    return exchangeLocked(frame, output, outputLength, returned, win32Error);
}

// Performs one request and reply; the caller must hold socketMutex_. Every malformed or cut-off
// reply goes through fail, because the position in the stream is then unknown and the next reply
// could not be found.
bool DeviceFile::exchangeLocked(const std::vector<char>& frame, void* output, std::uint32_t outputLength,
                                std::uint32_t* returned, std::uint32_t& win32Error) {
    // Checked again under the lock, since another thread may have broken the connection while this
    // one waited for it.
    if (broken_.load()) {
        win32Error = kErrorInvalidHandle;
        return false;
    }
    // The reply usually arrives whole: take header and output in one read when it does.
    std::vector<char> reply(sizeof(ReplyHeader) + outputLength);
    std::size_t got = 0;
    if (!sendAll(fd_, frame.data(), frame.size())) {
        return fail(win32Error);
    }
    ReceivedFds received;
    while (got < sizeof(ReplyHeader)) {
        // Descriptors are taken only in this loop; the later reads use plain recv. They therefore
        // have to arrive with the bytes read here.
        const ssize_t n = receiveWithFds(fd_, reply.data() + got, reply.size() - got, received);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(win32Error);
        }
        got += static_cast<std::size_t>(n);
    }
    ReplyHeader r;
    std::memcpy(&r, reply.data(), sizeof r);
    const bool mapped = r.magic == kReplyMappedMagic;
    // The host may not announce more output than the caller has room for. Bytes beyond the output
    // are legal only in a mapped reply, where they are notes; in a plain one they would belong to
    // no request.
    if ((r.magic != kReplyMagic && !mapped) || r.outputBytes > outputLength ||
        (!mapped && got > sizeof r + r.outputBytes)) {
        return fail(win32Error);
    }
    if (got < sizeof r + r.outputBytes && !readAll(fd_, reply.data() + got, sizeof r + r.outputBytes - got)) {
        return fail(win32Error);
    }
    std::vector<MappingNote> notes;
    if (mapped) {
        // The notes follow the output; the first read may have taken some of them already.
        std::vector<char> tail;
        // The buffer has room for the full outputLength, so a short output lets notes slip in.
        // With outputLength 100 and 40 bytes of output, up to 60 bytes of notes may already be
        // here and must be used before reading more.
        if (got > sizeof r + r.outputBytes) {
            tail.assign(reply.begin() + static_cast<std::ptrdiff_t>(sizeof r + r.outputBytes),
                        reply.begin() + static_cast<std::ptrdiff_t>(got));
        }
        // Serves bytes from the tail first and reads only the shortfall from the socket. If the
        // tail holds 10 bytes and 24 are wanted, it copies 10 and reads 14.
        const auto take = [&](void* into, std::size_t n) {
            const std::size_t have = std::min(n, tail.size());
            if (have != 0) {
                std::memcpy(into, tail.data(), have);  // an empty tail may have no storage at all
            }
            tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(have));
            return have == n || readAll(fd_, static_cast<char*>(into) + have, n - have);
        };
        MappingNotesHeader nh;
        // The count is checked before it sizes the vector, so a bad header cannot trigger a huge
        // allocation.
        if (!take(&nh, sizeof nh) || nh.count > kMaxMappingNotes) {
            return fail(win32Error);
        }
        notes.resize(nh.count);
        for (auto& n : notes) {
            if (!take(&n, sizeof n)) {
                return fail(win32Error);
            }
        }
        // Only one request is outstanding, so bytes left after the last note mean the two sides
        // disagree about the format.
        if (!tail.empty()) {
            return fail(win32Error);
        }
    }
    if (r.outputBytes != 0) {
        std::memcpy(output, reply.data() + sizeof r, r.outputBytes);
    }
    // The reply was read completely, so the stream is still in step and the connection stays
    // usable. Only this call fails, with the host's status kept for lastStatus and the returned
    // count left at 0.
    if (!notes.empty() && !applyMappingNotes(notes, received)) {
        lastStatus_ = r.status;
        win32Error = 8;  // ERROR_NOT_ENOUGH_MEMORY: the view could not be placed in this process
        return false;
    }
    return finish(r.status, r.outputBytes, returned, win32Error);
}

}  // namespace vorn::platform::deviceio

namespace vorn::win {

namespace {

// Being a type of its own is what lets DeviceIoControl tell a host-backed handle from a local one
// by lookup. The shared pointer keeps the connection open for as long as the handle object exists.
class DeviceHandle final : public HandleObject {
  public:
    explicit DeviceHandle(std::shared_ptr<platform::deviceio::DeviceFile> f) : file(std::move(f)) {}
    std::shared_ptr<platform::deviceio::DeviceFile> file;
};

// A device served inside this process (LocalDevices.h).
class LocalDeviceHandle final : public HandleObject {
  public:
    explicit LocalDeviceHandle(std::shared_ptr<platform::deviceio::LocalDevice> d) : device(std::move(d)) {}
    std::shared_ptr<platform::deviceio::LocalDevice> device;
};

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD, HANDLE) {
    const std::string_view name = fileName == nullptr ? std::string_view() : std::string_view(fileName);
    if (fileName != nullptr && !name.starts_with("\\\\.\\") && !name.starts_with("\\\\?\\")) {
        return openRegularFile(fileName, desiredAccess, creationDisposition);
    }
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) {
        SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Local devices get the first say. Once one claims the name its answer is final: a claimed
    // name without a device reports the local error and never tries a socket.
    if (auto local = platform::deviceio::openLocalDevice(fileName, desiredAccess); local.claimed) {
        if (!local.device) {
            SetLastError(local.win32Error);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return insertHandle(std::make_shared<LocalDeviceHandle>(std::move(local.device)));
    }
    std::uint32_t error = 0;
    auto file = platform::deviceio::openDevice(fileName, desiredAccess, error);
    if (!file) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return insertHandle(std::make_shared<DeviceHandle>(std::move(file)));
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The converted string is a temporary that lives until CreateFileA returns. Names from here
    // reach the shared path as UTF-8.
    return CreateFileA(wideToUtf8(fileName).c_str(), desiredAccess, shareMode, securityAttributes,
                       creationDisposition, flagsAndAttributes, templateFile);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    // Calls complete before returning, so a request for overlapped completion is refused outright
    // rather than run synchronously.
    if (overlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (auto local = lookupHandleAs<LocalDeviceHandle>(device)) {
        std::uint32_t returned = 0;
        std::uint32_t error = 0;
        const bool ok = local->device->control(ioControlCode, inBuffer, inBufferSize, outBuffer,
                                               outBufferSize, returned, error);
        if (bytesReturned != nullptr) {
            *bytesReturned = returned > outBufferSize ? outBufferSize : returned;
        }
        SetLastError(ok ? ERROR_SUCCESS : error);
        return ok ? 1 : 0;
    }
    auto handle = lookupHandleAs<DeviceHandle>(device);
    // A handle that is neither kind, such as one for a regular file, ends here as invalid.
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::uint32_t error = 0;
    const bool ok = handle->file->control(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                                          bytesReturned, error);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok ? 1 : 0;
}

}  // namespace vorn::win
