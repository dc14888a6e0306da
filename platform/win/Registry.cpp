/*
 * Keeps a registry in one JSON document on disk and adds a few values computed from the running
 * system. resolve turns a handle and sub-key into a root and path; findKey and findValue then walk
 * the document by name, ignoring case. Readers load the file afresh and take no file lock, since
 * modifyStore replaces it whole by rename, under a lock among writers and for an effective root
 * user alone. Open handles are heap RegistryKey objects listed in openKeys under keysLock, made by
 * the open and create calls and freed by RegCloseKey.
 */
#include "platform/win/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/PlatformState.h"

namespace vorn::win {

// What an open HKEY points to. It holds names, not a place in the document, so each use looks the
// key up again and notices when it has been deleted since.
struct RegistryKey {
    std::string root;               // "HKEY_LOCAL_MACHINE", ...
    std::vector<std::string> path;  // components below the root, as opened
    // Set from the access asked for at opening; setting or deleting a value needs it as well as
    // the root user.
    bool writable = false;
};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Limits the raw bytes of a value; as hex text in the store they take twice the room.
constexpr DWORD kMaxValueSize = 1u << 20;

std::mutex keysLock;  // guards openKeys
// Looking a handle up here compares addresses and does not read through the pointer, so a closed
// handle can be refused before it is dereferenced.
std::set<HKEY> openKeys;

// Predefined handles are recognised by value. They are not in openKeys and must not be
// dereferenced or deleted.
std::optional<std::string> rootName(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return "HKEY_LOCAL_MACHINE";
    }
    if (key == HKEY_CURRENT_USER) {
        return "HKEY_CURRENT_USER";
    }
    if (key == HKEY_CLASSES_ROOT) {
        return "HKEY_CLASSES_ROOT";
    }
    if (key == HKEY_USERS) {
        return "HKEY_USERS";
    }
    return std::nullopt;
}

// Folds case byte by byte for name comparison. The lambda takes unsigned char because tolower is
// undefined for negative values other than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The root and path a handle and sub-key name stand for; nullopt for a bad handle.
std::optional<RegistryKey> resolve(HKEY key, LPCSTR subKey) {
    RegistryKey out;
    if (auto root = rootName(key)) {
        out.root = *root;
    } else {
        // The key is copied while the lock is held, so RegCloseKey on another thread cannot free
        // it in the middle of the copy.
        std::lock_guard lock(keysLock);
        if (openKeys.count(key) == 0) {
            return std::nullopt;
        }
        out = *key;
    }
    if (subKey != nullptr) {
        std::stringstream ss(subKey);
        std::string part;
        // Empty parts are dropped, so extra backslashes make no difference: \A\\B yields A and B.
        // The parts are appended to the open key's own path.
        while (std::getline(ss, part, '\\')) {
            if (!part.empty()) {
                out.path.push_back(part);
            }
        }
    }
    return out;
}

// A value answered from the running system. Both strings must be in lower case, as they are
// compared exactly with the output of joined and lower.
struct Live {
    const char* path;
    const char* name;
};
constexpr Live kProductName{"software\\microsoft\\windows nt\\currentversion", "productname"};
constexpr Live kComputerName{"system\\currentcontrolset\\control\\computername\\computername",
                             "computername"};

// The path in lower case with single backslashes between the parts, and no root; empty for a root
// key itself.
std::string joined(const RegistryKey& k) {
    std::string s;
    for (const auto& p : k.path) {
        if (!s.empty()) {
            s += '\\';
        }
        s += lower(p);
    }
    return s;
}

bool isLiveKey(const RegistryKey& k) {
    if (k.root != "HKEY_LOCAL_MACHINE") {
        return false;
    }
    std::string p = joined(k);
    // The live keys and every key above them exist.
    for (const auto& live : {kProductName, kComputerName}) {
        std::string lp = live.path;
        // The added backslash makes the prefix end at a whole component: software\microsoft counts
        // as a parent of the product key, software\micro does not.
        if (p.empty() || lp == p || lp.starts_with(p + "\\")) {
            return true;
        }
    }
    return false;
}

// PRETTY_NAME wins as soon as it is met, while NAME is kept in case no such line follows. Without
// either, or without the file, the answer is "Linux".
std::string osReleaseName() {
    std::ifstream in("/etc/os-release");
    std::string line, name;
    auto unquote = [](std::string v) {
        // Strips one pair of matching quotes. The length check keeps a lone quote, which is its
        // own first and last character, from being cut.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        return v;
    };
    while (std::getline(in, line)) {
        if (line.starts_with("PRETTY_NAME=")) {
            return unquote(line.substr(12));
        }
        if (line.starts_with("NAME=")) {
            name = unquote(line.substr(5));
        }
    }
    return name.empty() ? "Linux" : name;
}

// Computes the value at the time of the query. query comes here after the store had no such value,
// so a stored one takes precedence.
std::optional<std::string> liveValue(const RegistryKey& k, std::string_view valueName) {
    if (k.root != "HKEY_LOCAL_MACHINE") {
        return std::nullopt;
    }
    std::string p = joined(k), v = lower(valueName);
    if (p == kProductName.path && v == kProductName.name) {
        return osReleaseName();
    }
    if (p == kComputerName.path && v == kComputerName.name) {
        // The buffer is zeroed and its last byte withheld from gethostname, so the text ends in a
        // zero even if the name was cut short.
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) {
            return std::nullopt;
        }
        return std::string(host);
    }
    return std::nullopt;
}

// The state directory may fail with an exception, which load and modifyStore turn into
// ERROR_PATH_NOT_FOUND.
fs::path storeDir() {
    return vorn::platform::stateDirectory() / "registry";
}

// Loads the store; nullopt (with `error`) when it cannot be read or is corrupt.
std::optional<json> load(LSTATUS& error) {
    fs::path file;
    try {
        file = storeDir() / "registry.json";
    } catch (const std::exception&) {
        error = static_cast<LSTATUS>(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A store that was not written yet counts as empty and is not an error.
        if (!fs::exists(file, ec)) {
            return json::object();
        }
        error = static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    try {
        json doc = json::parse(in);
        // Well-formed JSON of another kind is treated as corrupt too, because findKey indexes the
        // document by root name.
        if (!doc.is_object()) {
            throw std::runtime_error("not an object");
        }
        return doc;
    } catch (const std::exception&) {
        error = static_cast<LSTATUS>(ERROR_BADDB);
        return std::nullopt;
    }
}

// Finds the key node (case-insensitively); null when absent. With `create`, makes missing keys.
json* findKey(json& doc, const RegistryKey& k, bool create, bool* created = nullptr) {
    // A key node holds its sub-keys under "keys" and its values under "values". A missing root
    // node is added even without `create`, so an empty path finds the root in an empty store. Such
    // additions stay in the loaded copy unless modifyStore saves it.
    json* node = &doc[k.root];
    if (!node->is_object()) {
        *node = json::object();
    }
    for (const auto& part : k.path) {
        json& keys = (*node)["keys"];
        if (!keys.is_object()) {
            keys = json::object();
        }
        json* next = nullptr;
        // JSON member names are case-sensitive, so a direct look-up would miss other spellings;
        // the members are compared one by one.
        for (auto& [name, child] : keys.items()) {
            if (lower(name) == lower(part)) {
                next = &child;
                break;
            }
        }
        if (next == nullptr) {
            if (!create) {
                return nullptr;
            }
            // A new key keeps the caller's spelling. `created` becomes true if a part of the path
            // had to be made, be it the last or one above it.
            next = &keys[part];
            *next = json::object();
            if (created != nullptr) {
                *created = true;
            }
        }
        node = next;
    }
    return node;
}

// Returns a pointer into the given node, so the document must outlive it. A missing or malformed
// "values" member reads as no values.
const json* findValue(const json& keyNode, std::string_view name) {
    auto values = keyNode.find("values");
    if (values == keyNode.end() || !values->is_object()) {
        return nullptr;
    }
    for (const auto& [n, v] : values->items()) {
        if (lower(n) == lower(name)) {
            return &v;
        }
    }
    return nullptr;
}

// Writes two lower-case digits per byte, high half first: 0xA5 becomes "a5".
std::string toHex(const BYTE* data, DWORD size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (DWORD i = 0; i < size; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// The inverse of toHex, and as strict: an odd length, an upper-case digit or another character
// gives nullopt, which query reports as a corrupt store. "1f" gives 1 * 16 + 15 = 31.
std::optional<std::vector<BYTE>> fromHex(const std::string& s) {
    if (s.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<BYTE> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        auto nibble = [](char c) -> int {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<BYTE>(hi << 4 | lo));
    }
    return out;
}

bool callerIsRoot() {
    return ::geteuid() == 0;
}

// Runs `change` on the loaded store under the writers' lock and saves the result atomically.
template <class F>
LSTATUS modifyStore(F&& change) {
    // Checked before the directory or lock file is touched, so a refused caller leaves nothing
    // behind.
    if (!callerIsRoot()) {
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    }
    fs::path dir;
    try {
        dir = storeDir();
    } catch (const std::exception&) {
        return static_cast<LSTATUS>(ERROR_PATH_NOT_FOUND);
    }
    std::error_code ec;
    // An error here is not examined, as opening the lock file fails next if the directory is
    // missing. The mode is then set outright because the umask may have narrowed it, and other
    // users need to read the store.
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
    // A separate file carries the lock: registry.json is replaced by each save, so a lock on it
    // would stay with the old file while the next writer locked the new one.
    int lockFd = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        return static_cast<LSTATUS>(winErrorFromErrno(errno));
    }
    // A signal can interrupt the wait, so it is tried again. The lock belongs to this open of the
    // file and therefore also keeps out other threads of the process; closing the descriptor
    // releases it.
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    LSTATUS result = ERROR_SUCCESS;
    // Loaded after the lock is taken, so the change builds on the last writer's result and does
    // not undo it.
    auto doc = load(result);
    if (doc) {
        result = change(*doc);
        // A change that reports an error is not saved, so whatever it did to the loaded copy is
        // dropped.
        if (result == static_cast<LSTATUS>(ERROR_SUCCESS)) {
            // Lies in the same directory as the store, since a rename cannot cross file systems.
            fs::path tmp = dir / ("registry.json.tmp" + std::to_string(::getpid()));
            {
                std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
                out << doc->dump(2) << '\n';
                out.flush();
                // Checked after the flush, so that a failed write, such as on a full disk, keeps
                // the half-written file from replacing the store.
                if (!out) {
                    result = static_cast<LSTATUS>(ERROR_CANTWRITE);
                }
            }
            if (result == static_cast<LSTATUS>(ERROR_SUCCESS)) {
                ::chmod(tmp.c_str(), 0644);
                fs::rename(tmp, dir / "registry.json", ec);
                if (ec) {
                    result = static_cast<LSTATUS>(ERROR_CANTWRITE);
                }
            }
            // Clears up after a failed write or rename; after a successful rename the name no
            // longer exists and this does nothing.
            fs::remove(tmp, ec);
        }
    }
    ::close(lockFd);
    return result;
}

// Tells whether the access asked for includes changes. The open and create calls store the answer
// in `writable`.
bool wantsWrite(REGSAM desired) {
    return (desired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000u)) != 0;
}

// Hands the caller ownership of the new object; RegCloseKey takes it back and deletes it.
HKEY newHandle(RegistryKey k) {
    auto* h = new RegistryKey(std::move(k));
    std::lock_guard lock(keysLock);
    openKeys.insert(h);
    return h;
}

// Copies a value out with the Windows size protocol.
LSTATUS deliver(DWORD valueType, const std::vector<BYTE>& bytes, LPDWORD type, LPBYTE data, LPDWORD size) {
    // Written before the checks, so the caller learns the type even when the buffer proves too
    // small.
    if (type != nullptr) {
        *type = valueType;
    }
    if (data != nullptr && size == nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD needed = static_cast<DWORD>(bytes.size());
    // A size without a buffer is a question for the length, answered with success.
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    // Nothing is copied in part: the caller gets the length needed and can call again. For 4 bytes
    // of data and a size of 3, the size becomes 4.
    if (*size < needed) {
        *size = needed;
        return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS query(const RegistryKey& k, LPCSTR valueName, LPDWORD type, LPBYTE data, LPDWORD size) {
    // A null name means the key's unnamed value, kept under the empty name.
    std::string name = valueName == nullptr ? std::string() : std::string(valueName);
    LSTATUS error = ERROR_SUCCESS;
    auto doc = load(error);
    if (!doc) {
        return error;
    }
    const json* keyNode = findKey(*doc, k, false);
    if (keyNode != nullptr) {
        if (const json* v = findValue(*keyNode, name)) {
            auto bytes = v->contains("data") && (*v)["data"].is_string()
                             ? fromHex((*v)["data"].get<std::string>())
                             : std::nullopt;
            // The store can hold an entry that parses as JSON yet lacks a type or readable hex
            // data; it is reported as corrupt and does not fall through to the live value.
            if (!bytes || !v->contains("type") || !(*v)["type"].is_number_unsigned()) {
                return static_cast<LSTATUS>(ERROR_BADDB);
            }
            return deliver((*v)["type"].get<DWORD>(), *bytes, type, data, size);
        }
    }
    if (auto live = liveValue(k, name)) {
        std::vector<BYTE> bytes(live->begin(), live->end());
        // Registry strings are stored with their ending zero and the size counts it: a
        // three-letter name is delivered as 4 bytes.
        bytes.push_back(0);
        return deliver(REG_SZ, bytes, type, data, size);
    }
    return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

}  // namespace

// Opens a key that is in the store or is one of the live keys or their parents. The result is
// cleared first, so a later failure leaves a null handle. Write access is refused to other users
// here already, before the store is read.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    if (result == nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    auto k = resolve(key, subKey);
    if (!k) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    if (wantsWrite(desired) && !callerIsRoot()) {
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    }
    LSTATUS error = ERROR_SUCCESS;
    auto doc = load(error);
    if (!doc) {
        return error;
    }
    if (findKey(*doc, *k, false) == nullptr && !isLiveKey(*k)) {
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    k->writable = wantsWrite(desired);
    *result = newHandle(std::move(*k));
    return ERROR_SUCCESS;
}

// Makes the missing parts of the path, or opens the key if it is there. It goes through
// modifyStore in both cases, so it needs the root user even for an existing key.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM desired, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
    if (result == nullptr || subKey == nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    auto k = resolve(key, subKey);
    if (!k) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    bool created = false;
    LSTATUS r = modifyStore([&](json& doc) {
        findKey(doc, *k, true, &created);
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (r != static_cast<LSTATUS>(ERROR_SUCCESS)) {
        return r;
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    k->writable = wantsWrite(desired);
    *result = newHandle(std::move(*k));
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
    if (reserved != nullptr) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    auto k = resolve(key, nullptr);
    if (!k) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    return query(*k, valueName, type, data, size);
}

LSTATUS RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD size) {
    auto k = resolve(key, subKey);
    if (!k) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    DWORD actual = REG_NONE;
    DWORD probe = 0;
    // A first query without a buffer learns the type alone, so a value of an unwanted type is
    // refused before data is copied to the caller.
    LSTATUS r = query(*k, valueName, &actual, nullptr, &probe);
    if (r != static_cast<LSTATUS>(ERROR_SUCCESS)) {
        return r;
    }
    // RRF_RT_ flags name the types 0 to 4 by bit (1 << type), then MULTI_SZ 0x20 and QWORD 0x40.
    const DWORD bit = actual <= REG_DWORD      ? (1u << actual)
                      : actual == REG_MULTI_SZ ? 0x20u
                      : actual == REG_QWORD    ? 0x40u
                                               : 0u;
    DWORD allowed = flags & RRF_RT_ANY;
    // A type without a bit passes under RRF_RT_ANY alone. A DWORD, type 4, has bit 1 << 4 = 0x10,
    // so flags allowing just 0x2 refuse it.
    if (allowed != RRF_RT_ANY && (allowed & bit) == 0) {
        return static_cast<LSTATUS>(ERROR_INVALID_DATA);
    }
    return query(*k, valueName, type, static_cast<LPBYTE>(data), size);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    auto k = resolve(key, nullptr);
    // A predefined root was not opened with an access right, so values cannot be set directly on
    // it.
    if (!k || rootName(key)) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    if (!k->writable || !callerIsRoot()) {
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    }
    if ((data == nullptr && size != 0) || size > kMaxValueSize || type > REG_QWORD) {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    std::string name = valueName == nullptr ? std::string() : std::string(valueName);
    return modifyStore([&](json& doc) {
        json* node = findKey(doc, *k, false);
        // The handle may outlive its key, which is looked up anew under the writers' lock; it is
        // not created again here.
        if (node == nullptr) {
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        }
        json& values = (*node)["values"];
        if (!values.is_object()) {
            values = json::object();
        }
        // The old entry is removed first because its name may be spelled in another case;
        // assigning alone would leave two entries for one value. The new spelling is the one kept.
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (lower(it.key()) == lower(name)) {
                values.erase(it);
                break;
            }
        }
        values[name] = json{{"type", type}, {"data", toHex(data, size)}};
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Follows the same handle and access rules as RegSetValueExA. A missing value gives
// ERROR_FILE_NOT_FOUND, and the store is then not rewritten.
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    auto k = resolve(key, nullptr);
    if (!k || rootName(key)) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    if (!k->writable || !callerIsRoot()) {
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    }
    std::string name = valueName == nullptr ? std::string() : std::string(valueName);
    return modifyStore([&](json& doc) {
        json* node = findKey(doc, *k, false);
        if (node == nullptr || !node->contains("values")) {
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        }
        json& values = (*node)["values"];
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (lower(it.key()) == lower(name)) {
                values.erase(it);
                return static_cast<LSTATUS>(ERROR_SUCCESS);
            }
        }
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    });
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (subKey == nullptr || *subKey == '\0') {
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    }
    auto k = resolve(key, subKey);
    if (!k) {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    return modifyStore([&](json& doc) {
        json* node = findKey(doc, *k, false);
        if (node == nullptr) {
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        }
        // A key with sub-keys is not deleted; they must go first. Its values are removed together
        // with it.
        if (node->contains("keys") && !(*node)["keys"].empty()) {
            return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        }
        RegistryKey parent = *k;
        std::string last = parent.path.back();
        parent.path.pop_back();
        // The entry has to be erased from its parent's "keys" object, so the path is walked again
        // without its last part. The parent is found because the key below it was.
        json* up = findKey(doc, parent, false);
        json& keys = (*up)["keys"];
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (lower(it.key()) == lower(last)) {
                keys.erase(it);
                break;
            }
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Closing a predefined root succeeds and changes nothing.
LSTATUS RegCloseKey(HKEY key) {
    if (rootName(key)) {
        return ERROR_SUCCESS;
    }
    {
        std::lock_guard lock(keysLock);
        // Erasing decides who frees the key: when two threads close the same handle, one removes
        // it and the other gets ERROR_INVALID_HANDLE.
        if (openKeys.erase(key) == 0) {
            return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
        }
    }
    // Once out of the set the key cannot be reached through resolve, and copies are made under the
    // lock, so it can be deleted after the lock is released.
    delete key;
    return ERROR_SUCCESS;
}

}  // namespace vorn::win
