/*
 * Builds and unpacks cabinets by putting the caller's C callbacks between libgcab and the caller's
 * files. On the creation side one context gathers decoded file data in memory, and a flush turns
 * it into an image, seals it, writes it out and starts an empty cabinet in the same context. On
 * the extraction side the header and layout are checked first; then libgcab reads through a
 * GInputStream over the callbacks and a CopyRun steers its decoding so that the caller hears of
 * files in table order. Both contexts keep the caller's error structure by pointer, so it must
 * live as long as they do. A context comes from its create call, and its destroy call must be the
 * last one to use it.
 */
#include "platform/win/Cabinet.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libgcab.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/win/CabinetLayout.h"

#if defined(VORN_ADDRESS_SANITIZER)
// The cabinet library leaves a decompression stream behind when a compressed block fails to inflate
// (a damaged cabinet); the extraction itself is refused and the process goes on. Its allocations
// come through GLib, whose frames the fast unwinder cannot walk past.
extern "C" const char* __lsan_default_suppressions() {
    // The pattern is matched against the library name as well, so leaks whose stack goes through
    // GLib for other reasons are hidden too in a sanitizer build.
    return "leak:libglib-2.0.so\n";
}
#endif

namespace vorn::win {

namespace {

// ---- streams over the caller's callbacks ----

// Reads, writes and seeks through one of the two callback sets.
struct StreamIo {
    virtual ~StreamIo() = default;
    virtual long read(void* buffer, UINT count) = 0;  // -1 on failure
    // Each callback set serves one direction: FciIo answers -1 to read and FdiIo answers -1 to
    // write.
    virtual long write(const void* buffer, UINT count) = 0;
    virtual long seek(long distance, int origin) = 0;
};

// GObject casts between the instance and its base, so parent must stay the first member. io is
// borrowed: it must be set before the first read or seek and stay valid for as long as those can
// happen.
struct CallbackInput {
    GInputStream parent;
    StreamIo* io;
    goffset position;
};
struct CallbackInputClass {
    GInputStreamClass parent;
};

void setIoError(GError** error, const char* what) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, what);
}

// The most bytes handed to a callback at once, 1 MiB. It keeps a gsize or size_t count within
// UINT, and the result within long, whatever the size of the whole transfer.
constexpr gsize kChunk = 1u << 20;

// Returning fewer bytes than asked for is allowed for a GInputStream, so a request above kChunk is
// cut down and the reader asks again. 0 means the end of the data. The position moves only by what
// really came, as seekTo relies on it.
gssize inputRead(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<CallbackInput*>(stream);
    const UINT n = static_cast<UINT>(count < kChunk ? count : kChunk);
    const long got = self->io->read(buffer, n);
    if (got < 0) {
        setIoError(error, "cabinet read failed");
        return -1;
    }
    self->position += got;
    return got;
}

// Turns a GIO seek into an absolute one for the callback. At position 100, G_SEEK_CUR with -36
// gives target 64. G_SEEK_END becomes -1 and is refused, because the size is not known here. The
// upper limit is the largest 32-bit long, the type the seek callback takes.
gboolean seekTo(StreamIo* io, goffset& position, goffset offset, GSeekType type, GError** error) {
    goffset target = type == G_SEEK_SET ? offset : type == G_SEEK_CUR ? position + offset : -1;
    if (target < 0 || target > 0x7FFFFFFF) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "cabinet seek not supported");
        return FALSE;
    }
    // No callback is needed when the stream is already there. This holds only while position
    // agrees with the handle, so nothing else may move the handle while the stream is in use.
    if (target == position) {
        return TRUE;
    }
    // The callback must answer the new position; any other answer is a failure and leaves position
    // as it was.
    if (io->seek(static_cast<long>(target), 0) != target) {
        setIoError(error, "cabinet seek failed");
        return FALSE;
    }
    position = target;
    return TRUE;
}

goffset inputTell(GSeekable* s) {
    return reinterpret_cast<CallbackInput*>(s)->position;
}
gboolean canSeek(GSeekable*) {
    return TRUE;
}
gboolean inputSeek(GSeekable* s, goffset offset, GSeekType type, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<CallbackInput*>(s);
    return seekTo(self->io, self->position, offset, type, error);
}
gboolean cannotTruncate(GSeekable*) {
    return FALSE;
}
gboolean noTruncate(GSeekable*, goffset, GCancellable*, GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "truncate not supported");
    return FALSE;
}

// The seekable interface of a stream type: its own position and seek, no truncation.
template <goffset (*Tell)(GSeekable*),
          gboolean (*Seek)(GSeekable*, goffset, GSeekType, GCancellable*, GError**)>
void initSeekable(gpointer iface, gpointer) {
    auto* i = static_cast<GSeekableIface*>(iface);
    i->tell = Tell;
    i->can_seek = canSeek;
    i->seek = Seek;
    i->can_truncate = cannotTruncate;
    i->truncate_fn = noTruncate;
}

template <goffset (*Tell)(GSeekable*),
          gboolean (*Seek)(GSeekable*, goffset, GSeekType, GCancellable*, GError**)>
const GInterfaceInfo kSeekable = {initSeekable<Tell, Seek>, nullptr, nullptr};

// Registers a seekable stream type once per process.
GType registerStream(GType parent, const char* name, guint classSize, GClassInitFunc classInit,
                     guint instanceSize, const GInterfaceInfo* seekable) {
    const GType t = g_type_register_static_simple(parent, name, classSize, classInit, instanceSize, nullptr,
                                                  GTypeFlags(0));
    g_type_add_interface_static(t, G_TYPE_SEEKABLE, seekable);
    return t;
}

// A GType name can be registered only once, and the local static makes the registration happen on
// the first call even with several threads. Only read_fn is set, so closing or finalizing the
// stream leaves the caller's handle open; FDICopy closes it.
GType inputType() {
    static const GType type = registerStream(
        G_TYPE_INPUT_STREAM, "VornCabinetInput", sizeof(CallbackInputClass),
        [](gpointer klass, gpointer) { reinterpret_cast<GInputStreamClass*>(klass)->read_fn = inputRead; },
        sizeof(CallbackInput), &kSeekable<inputTell, inputSeek>);
    return type;
}

// Owns one reference of a GObject.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    // Takes over a reference that the caller already holds and adds none. Copying is deleted
    // because two owners would release the same reference twice.
    explicit Ref(T* q) : p(q) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p != nullptr) {
            g_object_unref(p);
        }
    }
};

// The error structure is optional, so a null one is skipped; the return value of the failing call
// still tells of the failure.
void setError(PERF erf, int oper, int type) {
    if (erf != nullptr) {
        erf->erfOper = oper;
        erf->erfType = type;
        erf->fError = TRUE;
    }
}

// ---- creation ----

struct FciContext {
    PERF erf;
    PFNFCIFILEPLACED filePlaced;
    PFNFCIOPEN open;
    PFNFCIREAD read;
    PFNFCIWRITE write;
    PFNFCICLOSE close;
    PFNFCISEEK seek;
    PFNFCIDELETE remove;
    // A copy made at FCICreate: later changes to the caller's structure have no effect here.
    // filePlaced gets a pointer to this copy, and the flush takes its path from it.
    CCAB ccab;
    void* pv;
    // The context owns one reference. FCIFlushCabinet replaces the cabinet and FCIDestroy releases
    // it.
    GCabCabinet* cabinet = nullptr;
    std::map<TCOMP, GCabFolder*> folders;  // owned by the cabinet
    std::size_t fileCount = 0;
    // The sum over the files of all folders, so the limit kMaxFolderBytes holds for the whole
    // cabinet and thereby for each folder.
    std::uint64_t totalBytes = 0;
};

struct FciIo : StreamIo {
    FciContext* c;
    INT_PTR hf;
    // Keeps the error number that the last write or seek callback left, so that the flush can
    // report it after the writing has stopped.
    int err = 0;
    FciIo(FciContext* context, INT_PTR handle) : c(context), hf(handle) {}
    long read(void*, UINT) override { return -1; }
    long write(const void* buffer, UINT count) override {
        const UINT n = c->write(hf, const_cast<void*>(buffer), count, &err, c->pv);
        // A short write counts as a failure, since writeAll does not resume in the middle of a
        // chunk.
        return n == count ? static_cast<long>(n) : -1;
    }
    long seek(long distance, int origin) override { return c->seek(hf, distance, origin, &err, c->pv); }
};

// Writes in chunks and stops at the first failure: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB. A
// size of 0 succeeds without calling the callback.
bool writeAll(StreamIo& io, const std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const UINT n = static_cast<UINT>(size - done < kChunk ? size - done : kChunk);
        if (io.write(data + done, n) != static_cast<long>(n)) {
            return false;
        }
        done += n;
    }
    return true;
}

// This is 65535 times 32768: the format counts a folder's data blocks in 16 bits, and a block
// holds at most 32 KiB of file data. It also lies below 0x7FFFFFFF, so a file size within it fits
// the long given to filePlaced.
constexpr std::uint64_t kMaxFolderBytes = 0x7FFF8000ull;
// The header stores the number of files in 16 bits.
constexpr std::size_t kMaxFiles = 0xFFFF;

}  // namespace

// The memory and temporary-file callbacks are accepted but not used. The callbacks tested below
// are required even though some serve only one of the later calls, so those calls need not test
// them again.
HFCI FCICreate(PERF erf, PFNFCIFILEPLACED filePlaced, PFNFCIALLOC, PFNFCIFREE, PFNFCIOPEN open,
               PFNFCIREAD read, PFNFCIWRITE write, PFNFCICLOSE close, PFNFCISEEK seek, PFNFCIDELETE remove,
               PFNFCIGETTEMPFILE, PCCAB ccab, void* pv) {
    if (erf != nullptr) {
        *erf = ERF{FCIERR_NONE, 0, FALSE};
    }
    if (filePlaced == nullptr || open == nullptr || read == nullptr || write == nullptr || close == nullptr ||
        seek == nullptr || remove == nullptr || ccab == nullptr) {
        setError(erf, FCIERR_ALLOC_FAIL, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ccab->cbReserveCFHeader != 0 || ccab->cbReserveCFFolder != 0 || ccab->cbReserveCFData != 0) {
        // libgcab writes no reserved areas.
        setError(erf, FCIERR_CAB_FORMAT_LIMIT, ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* c = new FciContext{erf, filePlaced, open, read, write, close, seek, remove, *ccab, pv};
    c->cabinet = gcab_cabinet_new();
    return c;
}

// Checks the arguments, opens the source through openInfo, reads it whole, closes it and puts the
// data in the folder of its compression type. Nothing is written to the cabinet file before the
// flush. An error before the folder takes the file leaves the count and the byte total unchanged.
BOOL FCIAddFile(HFCI context, char* sourceFile, char* storedName, BOOL execute, PFNFCIGETNEXTCABINET,
                PFNFCISTATUS status, PFNFCIGETOPENINFO openInfo, TCOMP compression) {
    auto* c = static_cast<FciContext*>(context);
    if (c == nullptr) {
        return FALSE;
    }
    if (sourceFile == nullptr || storedName == nullptr || *storedName == '\0' || openInfo == nullptr) {
        setError(c->erf, FCIERR_OPEN_SRC, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (compression != tcompTYPE_NONE && compression != tcompTYPE_MSZIP) {
        setError(c->erf, FCIERR_BAD_COMPR_TYPE, 0);
        return FALSE;
    }
    if (c->fileCount >= kMaxFiles) {
        setError(c->erf, FCIERR_CAB_FORMAT_LIMIT, 0);
        return FALSE;
    }
    USHORT date = 0;
    USHORT time = 0;
    USHORT attribs = 0;
    int err = 0;
    // This one callback both opens the file and supplies its DOS date, time and attributes; the
    // handle is then read and closed through the callbacks given to FCICreate.
    const INT_PTR hf = openInfo(sourceFile, &date, &time, &attribs, &err, c->pv);
    if (hf == -1) {
        setError(c->erf, FCIERR_OPEN_SRC, err);
        return FALSE;
    }
    GByteArray* data = g_byte_array_new();
    std::vector<std::uint8_t> chunk(1u << 16);
    bool readOk = true;
    for (;;) {
        const UINT n = c->read(hf, chunk.data(), static_cast<UINT>(chunk.size()), &err, c->pv);
        // The callback returns an unsigned count, so a failure arrives as the largest UINT and
        // must be told apart before n is used as a length.
        if (n == static_cast<UINT>(-1)) {
            readOk = false;
            break;
        }
        if (n == 0) {
            break;
        }
        g_byte_array_append(data, chunk.data(), n);
        // Stops a file that is too large early instead of taking all of it into memory, and keeps
        // the 32-bit length of the array from wrapping. The same test after the close turns this
        // into the error, so the handle is closed on this path as well.
        if (c->totalBytes + data->len > kMaxFolderBytes) {
            break;
        }
    }
    // A separate variable, so that closing cannot overwrite the read error in err that is reported
    // below.
    int closeErr = 0;
    c->close(hf, &closeErr, c->pv);
    if (!readOk) {
        g_byte_array_unref(data);
        setError(c->erf, FCIERR_READ_SRC, err);
        return FALSE;
    }
    if (c->totalBytes + data->len > kMaxFolderBytes) {
        g_byte_array_unref(data);
        setError(c->erf, FCIERR_CAB_FORMAT_LIMIT, 0);
        return FALSE;
    }
    // The size must be taken now: g_byte_array_free_to_bytes uses up the array, and data must not
    // be touched afterwards.
    const std::size_t size = data->len;
    GBytes* bytes = g_byte_array_free_to_bytes(data);
    Ref<GCabFile> file(gcab_file_new_with_bytes(storedName, bytes));
    g_bytes_unref(bytes);
    bool ascii = true;
    for (const char* p = storedName; *p != '\0'; ++p) {
        ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
    }
    // The mask lets only known bits through, so the caller cannot set the UTF-8 name flag itself;
    // it depends on the name alone. Attributes 0x21 with execute set and a name that is not ASCII
    // give 0x21 | 0x40 | 0x80 = 0xE1.
    gcab_file_set_attributes(file.p, (attribs & (_A_RDONLY | _A_HIDDEN | _A_SYSTEM | _A_ARCH | _A_EXEC)) |
                                         (execute ? _A_EXEC : 0) | (ascii ? 0 : _A_NAME_IS_UTF));
    // Unpacks the DOS fields. Date 0x5A21 gives year 1980 + 45 = 2025, month 1, day 1; time 0x6C8F
    // gives 13:36 and 15 * 2 = 30 seconds. UTC only carries the fields, so no daylight-saving rule
    // can shift them. Fields that form no date, such as an all-zero date with month 0, give null,
    // and no date is set.
    if (GDateTime* dt = g_date_time_new_utc(1980 + (date >> 9), (date >> 5) & 0xF, date & 0x1F, time >> 11,
                                            (time >> 5) & 0x3F, (time & 0x1F) * 2.0)) {
        gcab_file_set_date_time(file.p, dt);
        g_date_time_unref(dt);
    }
    // A reference to the map's entry, so assigning to folder below also stores it. The first file
    // of a compression type finds a null entry and makes the folder.
    GCabFolder*& folder = c->folders[compression];
    GError* gerr = nullptr;
    if (folder == nullptr) {
        folder =
            gcab_folder_new(compression == tcompTYPE_MSZIP ? GCAB_COMPRESSION_MSZIP : GCAB_COMPRESSION_NONE);
        if (!gcab_cabinet_add_folder(c->cabinet, folder, &gerr)) {
            g_clear_error(&gerr);
            g_object_unref(folder);
            // The entry goes back to null because the folder has just been released; the next file
            // of this type then makes a new one instead of using a dangling pointer.
            folder = nullptr;
            setError(c->erf, FCIERR_ALLOC_FAIL, 0);
            return FALSE;
        }
        g_object_unref(folder);  // the cabinet holds it
    }
    if (!gcab_folder_add_file(folder, file.p, FALSE, nullptr, &gerr)) {
        // A second file under a name already stored.
        g_clear_error(&gerr);
        setError(c->erf, FCIERR_USER_ABORT, ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    ++c->fileCount;
    c->totalBytes += size;
    // The file is already in the folder and counted when the callbacks hear of it, so an answer of
    // -1 makes the call fail but does not take the file out again. After -1 from filePlaced,
    // status is not called.
    if (c->filePlaced(&c->ccab, storedName, static_cast<long>(size), FALSE, c->pv) == -1 ||
        (status != nullptr &&
         status(statusFile, static_cast<ULONG>(size), static_cast<ULONG>(size), c->pv) == -1)) {
        setError(c->erf, FCIERR_USER_ABORT, 0);
        return FALSE;
    }
    return TRUE;
}

// Builds the whole image in memory, writes it in three parts and then empties the context, whether
// or not the writing succeeded. After a failed flush the files must be added again.
BOOL FCIFlushCabinet(HFCI context, BOOL, PFNFCIGETNEXTCABINET, PFNFCISTATUS status) {
    auto* c = static_cast<FciContext*>(context);
    if (c == nullptr) {
        return FALSE;
    }
    std::string path = std::string(c->ccab.szCabPath) + c->ccab.szCab;
    int err = 0;
    // The target is created or truncated here, before the image exists, so every failure from now
    // on has to delete it.
    const INT_PTR hf = c->open(path.data(), O_RDWR | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR, &err, c->pv);
    if (hf == -1) {
        setError(c->erf, FCIERR_CAB_FILE, err);
        return FALSE;
    }
    FciIo io(c, hf);
    // The cabinet is made in memory first: its integrity record goes into its header.
    Ref<GOutputStream> image(g_memory_output_stream_new_resizable());
    GError* gerr = nullptr;
    gboolean written = gcab_cabinet_write_simple(c->cabinet, image.p, nullptr, nullptr, nullptr, &gerr) &&
                       g_output_stream_close(image.p, nullptr, &gerr);
    g_clear_error(&gerr);
    // Points into the stream's own buffer, so it is valid only while image lives and nothing more
    // is written to it.
    auto* bytes =
        static_cast<std::uint8_t*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(image.p)));
    const std::size_t size = g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(image.p));
    // An empty record stands for failure, either of the image or of the sealing, and nothing is
    // written then.
    const std::vector<std::uint8_t> record = written ? sealCabinet(bytes, size) : std::vector<std::uint8_t>();
    // The record is inserted, not laid over existing bytes: first the image up to
    // kCabinetSealOffset, then the record, then the rest of the image. The file is therefore
    // longer than the image by the size of the record.
    written = written && !record.empty() && writeAll(io, bytes, kCabinetSealOffset) &&
              writeAll(io, record.data(), record.size()) &&
              writeAll(io, bytes + kCabinetSealOffset, size - kCabinetSealOffset);
    const std::uint64_t cabinetSize = size + record.size();
    const int writeErr = io.err;
    // The handle is closed even after a failed write, and a failed close makes the whole flush
    // fail, since the data may not have reached the file.
    const bool closed = c->close(hf, &err, c->pv) == 0;
    // The cabinet is started again, as after a finished one.
    g_object_unref(c->cabinet);
    c->cabinet = gcab_cabinet_new();
    // These pointers belonged to the cabinet released above. Left in the map, they would be used
    // by the next FCIAddFile of the same compression type.
    c->folders.clear();
    c->fileCount = 0;
    c->totalBytes = 0;
    if (!written || !closed) {
        int ignored = 0;
        c->remove(path.data(), &ignored, c->pv);
        // When the writing went well, the failure came from the close, whose error is in err;
        // otherwise the number kept by the writer is reported.
        setError(c->erf, FCIERR_CAB_FILE, written ? err : writeErr);
        return FALSE;
    }
    if (status != nullptr) {
        status(statusCabinet, static_cast<ULONG>(cabinetSize), static_cast<ULONG>(cabinetSize), c->pv);
    }
    return TRUE;
}

// Files added since the last flush are dropped without being written.
BOOL FCIDestroy(HFCI context) {
    auto* c = static_cast<FciContext*>(context);
    if (c == nullptr) {
        return FALSE;
    }
    g_object_unref(c->cabinet);
    delete c;
    return TRUE;
}

// ---- extraction ----

namespace {

struct FdiContext {
    PFNOPEN open;
    PFNREAD read;
    PFNWRITE write;
    PFNCLOSE close;
    PFNSEEK seek;
    PERF erf;
};

struct FdiIo : StreamIo {
    FdiContext* c;
    INT_PTR hf;
    FdiIo(FdiContext* context, INT_PTR handle) : c(context), hf(handle) {}
    long read(void* buffer, UINT count) override {
        const UINT n = c->read(hf, buffer, count);
        // The failure value needs its own test: where long has 64 bits, converting the largest
        // UINT would give 4294967295, not -1.
        return n == static_cast<UINT>(-1) ? -1 : static_cast<long>(n);
    }
    long write(const void*, UINT) override { return -1; }
    long seek(long distance, int origin) override { return c->seek(hf, distance, origin); }
};

// One FDICopy. The files are told in the order of the file table, while the library decodes them
// in the order of their data: a file is told when every file before it in the table has been, and
// one whose data comes before theirs is kept decoded until then (for tables in data order, as the
// creation calls write, only files of no bytes come out of that order, and none is kept).
struct CopyRun {
    // A slot is waiting until the library offers its file. It is decoding while its data is being
    // kept for later, decoded once the library has moved on and the data is whole, and done as
    // soon as the caller is asked about it. A file streamed in its turn goes straight from waiting
    // to done.
    enum class State { waiting, decoding, decoded, done };
    struct Slot {
        // Points into layout.files, so the layout must outlive the run and its list must not
        // change.
        const CabinetFileEntry* entry;
        GCabFile* file = nullptr;
        State state = State::waiting;
    };

    FdiContext* c;
    PFNFDINOTIFY notify;
    void* user;
    GCancellable* cancel;
    std::vector<Slot> slots;  // in the order of the file table
    std::map<GCabFile*, std::size_t> slotOf;
    // Slots below this index are done and those from it on are not; tellNext is the only place
    // that moves it.
    std::size_t nextTold = 0;  // the first slot not yet told
    // The file the caller has accepted and whose data is not yet written. While this is set,
    // pendingHandle is an open output handle that finishPending or FDICopy must deal with.
    GCabFile* pending = nullptr;
    INT_PTR pendingHandle = 0;
    int error = FDIERROR_NONE;
    std::string name;  // the name handed to the notification

    // Pairs each entry of the table with the library's file of the same folder, name and size;
    // false when the two readings of the table differ.
    bool match(GCabCabinet* cabinet, const CabinetLayout& layout) {
        for (const auto& entry : layout.files) {
            slots.push_back(Slot{&entry});
        }
        GPtrArray* folders = gcab_cabinet_get_folders(cabinet);
        std::size_t files = 0;
        for (guint fi = 0; folders != nullptr && fi < folders->len; ++fi) {
            GSList* list = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, fi)));
            for (GSList* l = list; l != nullptr; l = l->next) {
                auto* file = static_cast<GCabFile*>(l->data);
                ++files;
                for (std::size_t i = 0; i < slots.size(); ++i) {
                    const CabinetFileEntry& e = *slots[i].entry;
                    if (slots[i].file == nullptr && e.folder == fi && e.size == gcab_file_get_size(file) &&
                        e.name == gcab_file_get_name(file)) {
                        slots[i].file = file;
                        slotOf[file] = i;
                        break;
                    }
                }
            }
            // Frees the list cells only; the files stay with their folder.
            g_slist_free(list);
        }
        // Both counts are needed. With 3 entries and 4 library files, 3 may pair up, but 4 differs
        // from 3; with equal counts, a file that found no partner leaves slotOf too small.
        return files == slots.size() && slotOf.size() == slots.size();
    }

    // Keeps the first error, as later ones are mostly its consequences, and cancels the extraction
    // so that the library stops on its own.
    void fail(int code) {
        if (error == FDIERROR_NONE) {
            error = code;
        }
        g_cancellable_cancel(cancel);
    }

    // psz1 points into the member name, so it holds only until the next describe; a caller that
    // needs the name longer must copy it.
    void describe(GCabFile* file, FDINOTIFICATION& n) {
        std::memset(&n, 0, sizeof n);
        name = gcab_file_get_name(file);
        n.psz1 = name.data();
        n.cb = static_cast<long>(gcab_file_get_size(file));
        n.pv = user;
        n.attribs = static_cast<USHORT>(gcab_file_get_attributes(file));
        if (GDateTime* dt = gcab_file_get_date_time(file)) {
            const int year = g_date_time_get_year(dt);
            // Seven bits hold the year, counted from 1980, so 2107 is the last one that fits.
            // Outside the range date and time stay 0. Seconds are stored halved: 31 becomes 15 and
            // reads back as 30.
            if (year >= 1980 && year <= 2107) {
                n.date = static_cast<USHORT>(((year - 1980) << 9) | (g_date_time_get_month(dt) << 5) |
                                             g_date_time_get_day_of_month(dt));
                n.time =
                    static_cast<USHORT>((g_date_time_get_hour(dt) << 11) | (g_date_time_get_minute(dt) << 5) |
                                        (g_date_time_get_second(dt) / 2));
            }
            g_date_time_unref(dt);
        }
    }

    // Puts empty data in place of the file's bytes, so that the cabinet does not hold the decoded
    // data of every file until the end.
    static void dropData(GCabFile* file) {
        GBytes* none = g_bytes_new(nullptr, 0);
        gcab_file_set_bytes(file, none);
        g_bytes_unref(none);
    }

    // Writes the decoded file out and tells the caller it is complete.
    void finishPending() {
        if (pending == nullptr) {
            return;
        }
        GCabFile* file = pending;
        // Cleared before anything can fail, so the handle is not written or closed a second time,
        // here or in FDICopy.
        pending = nullptr;
        GBytes* bytes = gcab_file_get_bytes(file);
        gsize size = 0;
        // A file without bytes leaves size at 0, so nothing is written and the caller still gets
        // its close notification.
        const auto* data =
            bytes == nullptr ? nullptr : static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
        for (gsize done = 0; done < size;) {
            const UINT n = static_cast<UINT>(size - done < kChunk ? size - done : kChunk);
            if (c->write(pendingHandle, const_cast<std::uint8_t*>(data + done), n) != n) {
                // After a failed write the handle is closed here, without a close notification, so
                // the caller does not take the file for complete. On success the handle goes to
                // the caller in that notification, and closing it is the caller's part.
                c->close(pendingHandle);
                fail(FDIERROR_TARGET_FILE);
                return;
            }
            done += n;
        }
        dropData(file);  // the data is written: let it go
        FDINOTIFICATION n;
        describe(file, n);
        n.hf = pendingHandle;
        if (notify(fdintCLOSE_FILE_INFO, &n) == -1) {
            fail(FDIERROR_USER_ABORT);
        }
    }

    // Asks the caller for the next file of the table; its data is written once it is decoded.
    // False when the caller skips it or the copy ends.
    bool tellNext() {
        Slot& slot = slots[nextTold++];
        slot.state = State::done;
        FDINOTIFICATION n;
        describe(slot.file, n);
        const INT_PTR answer = notify(fdintCOPY_FILE, &n);
        if (answer == -1) {
            fail(FDIERROR_USER_ABORT);
            return false;
        }
        // Tested before the skip below: a damaged file ends the copy even when the caller does not
        // want it.
        if (slot.entry->damaged) {
            // Told, so that the caller knows which file, and never written: its data is not whole.
            if (answer != 0) {
                c->close(answer);
            }
            fail(FDIERROR_CORRUPT_CABINET);
            return false;
        }
        if (answer == 0) {
            // Data already kept for a file out of order is no longer needed once the caller skips
            // it.
            dropData(slot.file);
            return false;
        }
        pending = slot.file;
        pendingHandle = answer;
        return true;
    }

    // Tells, in table order, every file whose data is at hand (or that has none, or a damaged one).
    void tellReady() {
        finishPending();
        for (auto& slot : slots) {
            // Being called again means that the library has finished the file it was decoding.
            if (slot.state == State::decoding) {
                slot.state = State::decoded;
            }
        }
        while (error == FDIERROR_NONE && nextTold < slots.size()) {
            const Slot& slot = slots[nextTold];
            if (slot.state != State::decoded && slot.entry->size != 0 && !slot.entry->damaged) {
                break;
            }
            if (tellNext()) {
                finishPending();
            }
        }
    }

    // The library is about to decode `file`: TRUE to decode it.
    gboolean next(GCabFile* file) {
        // Must come first: it completes the previous file and may move nextTold or set error, and
        // the tests below depend on both.
        tellReady();
        const auto found = slotOf.find(file);
        if (found == slotOf.end()) {
            fail(FDIERROR_CORRUPT_CABINET);
        }
        if (error != FDIERROR_NONE) {
            return FALSE;
        }
        Slot& slot = slots[found->second];
        if (slot.state == State::done || slot.entry->damaged || slot.entry->size == 0) {
            return FALSE;  // told already, or told without data when its turn comes
        }
        if (found->second == nextTold) {
            return tellNext() ? TRUE : FALSE;  // streamed to the caller as it is decoded
        }
        slot.state = State::decoding;  // kept until the files before it in the table are told
        return TRUE;
    }

    // After the library decoded its last file: the rest in table order; a file the library never
    // offered is damage.
    void finish() {
        tellReady();
        // Slots left over here have data but were never offered by the library, since tellReady
        // has already told the rest.
        if (error == FDIERROR_NONE && nextTold < slots.size()) {
            fail(FDIERROR_CORRUPT_CABINET);
        }
    }
};

struct CabinetHeader {
    std::uint32_t size;
    std::uint16_t folders;
    std::uint16_t files;
    std::uint16_t flags;
    std::uint16_t setId;
    std::uint16_t index;
    std::uint8_t major;
};

// 0, or the FDIERROR_ number of a header that is none or not ours.
int readHeader(FdiContext* c, INT_PTR hf, CabinetHeader& h) {
    std::uint8_t b[36];
    std::size_t got = 0;
    while (got < sizeof b) {
        const UINT n = c->read(hf, b + got, static_cast<UINT>(sizeof b - got));
        if (n == 0 || n == static_cast<UINT>(-1)) {
            break;
        }
        got += n;
    }
    if (got < sizeof b || std::memcmp(b, "MSCF", 4) != 0) {
        return FDIERROR_NOT_A_CABINET;
    }
    // Numbers are stored low byte first: 2C 01 is 0x012C, or 300. The 32-bit size is put together
    // from two such halves, so 0x1000 at 8 and 0x0001 at 10 give 0x11000.
    auto u16 = [&](int at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
    h.size = static_cast<std::uint32_t>(u16(8) | (u16(10) << 16));
    h.major = b[25];
    h.folders = u16(26);
    h.files = u16(28);
    h.flags = u16(30);
    h.setId = u16(32);
    h.index = u16(34);
    // Only the major version decides. The fields are filled in either way.
    return h.major == 1 ? FDIERROR_NONE : FDIERROR_UNKNOWN_CABINET_VERSION;
}

}  // namespace

// The memory callbacks and the processor type are accepted but not used; the five file callbacks
// are required.
HFDI FDICreate(PFNALLOC, PFNFREE, PFNOPEN open, PFNREAD read, PFNWRITE write, PFNCLOSE close, PFNSEEK seek,
               int, PERF erf) {
    if (erf != nullptr) {
        *erf = ERF{FDIERROR_NONE, 0, FALSE};
    }
    if (open == nullptr || read == nullptr || write == nullptr || close == nullptr || seek == nullptr) {
        setError(erf, FDIERROR_ALLOC_FAIL, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new FdiContext{open, read, write, close, seek, erf};
}

BOOL FDIIsCabinet(HFDI context, INT_PTR hf, PFDICABINETINFO info) {
    auto* c = static_cast<FdiContext*>(context);
    if (c == nullptr || info == nullptr) {
        return FALSE;
    }
    CabinetHeader h{};
    const int result = readHeader(c, hf, h);
    // Not being a cabinet is an ordinary answer to this question, so the error structure is left
    // alone; an unknown version does set it.
    if (result == FDIERROR_NOT_A_CABINET) {
        return FALSE;
    }
    if (result != FDIERROR_NONE) {
        setError(c->erf, result, 0);
        return FALSE;
    }
    info->cbCabinet = static_cast<long>(h.size);
    info->cFolders = h.folders;
    info->cFiles = h.files;
    info->setID = h.setId;
    info->iCabinet = h.index;
    // Flag bits: 1 for a previous cabinet, 2 for a next one, 4 for reserved areas. Flags of 5 mean
    // a previous cabinet and reserved areas.
    info->fReserve = (h.flags & 4) != 0;
    info->hasprev = (h.flags & 1) != 0;
    info->hasnext = (h.flags & 2) != 0;
    return TRUE;
}

// Opens the cabinet, checks header and layout, lets the library load its tables, sends the
// cabinet-info notification and then extracts through a CopyRun. Each stage runs only while result
// is still FDIERROR_NONE, and all paths after the open meet at the single close near the end.
BOOL FDICopy(HFDI context, char* cabinetName, char* cabinetPath, int, PFNFDINOTIFY notify, PFNFDIDECRYPT,
             void* user) {
    auto* c = static_cast<FdiContext*>(context);
    if (c == nullptr) {
        return FALSE;
    }
    if (notify == nullptr) {
        setError(c->erf, FDIERROR_USER_ABORT, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path =
        std::string(cabinetPath == nullptr ? "" : cabinetPath) + (cabinetName == nullptr ? "" : cabinetName);
    const INT_PTR hf = c->open(path.data(), O_RDONLY, 0);
    if (hf == -1) {
        setError(c->erf, FDIERROR_CABINET_NOT_FOUND, 0);
        return FALSE;
    }
    CabinetHeader header{};
    int result = readHeader(c, hf, header);
    if (result == FDIERROR_NONE && (header.flags & 3) != 0) {
        result = FDIERROR_WRONG_CABINET;  // one cabinet of a spanned set
    }
    // Headers, block sizes and checksums are checked before any of the cabinet is used.
    CabinetLayout layout;
    if (result == FDIERROR_NONE) {
        // Gives the layout check reads at any offset: each one seeks from the start and then loops
        // until count bytes have come. The end of the file before that is a failure, not a short
        // result.
        layout = readCabinetLayout([c, hf](std::uint64_t at, std::uint8_t* buffer, std::size_t count) {
            if (count == 0) {
                return true;
            }
            if (at > 0x7FFFFFFF || c->seek(hf, static_cast<long>(at), 0) != static_cast<long>(at)) {
                return false;
            }
            for (std::size_t got = 0; got < count;) {
                const UINT n =
                    c->read(hf, buffer + got, static_cast<UINT>(std::min<std::size_t>(count - got, kChunk)));
                if (n == 0 || n == static_cast<UINT>(-1)) {
                    return false;
                }
                got += n;
            }
            return true;
        });
        result = layout.error;
    }
    // The checks have moved the handle. The stream below starts with position 0, and seekTo trusts
    // that number, so the handle must really be at the start.
    if (result == FDIERROR_NONE && c->seek(hf, 0, 0) != 0) {
        result = FDIERROR_CORRUPT_CABINET;
    }
    Ref<GCabCabinet> cabinet(gcab_cabinet_new());
    if (result == FDIERROR_NONE) {
        FdiIo io(c, hf);
        Ref<CallbackInput> in(static_cast<CallbackInput*>(g_object_new(inputType(), nullptr)));
        in.p->io = &io;
        in.p->position = 0;
        GError* gerr = nullptr;
        if (!gcab_cabinet_load(cabinet.p, G_INPUT_STREAM(in.p), nullptr, &gerr)) {
            result = gerr != nullptr && gerr->domain == GCAB_ERROR && gerr->code == GCAB_ERROR_NOT_SUPPORTED
                         ? FDIERROR_BAD_COMPR_TYPE
                         : FDIERROR_CORRUPT_CABINET;
            g_clear_error(&gerr);
        }
        if (result == FDIERROR_NONE) {
            FDINOTIFICATION n{};
            // A writable empty string, because the notification's fields are char* and the caller
            // may read them without testing for null.
            char empty[1] = {0};
            n.psz1 = empty;
            n.psz2 = empty;
            n.psz3 = cabinetPath == nullptr ? empty : cabinetPath;
            n.pv = user;
            n.setID = header.setId;
            n.iCabinet = header.index;
            if (notify(fdintCABINET_INFO, &n) == -1) {
                result = FDIERROR_USER_ABORT;
            }
        }
        if (result == FDIERROR_NONE) {
            Ref<GCancellable> cancel(g_cancellable_new());
            CopyRun run{c, notify, user, cancel.p};
            // If match fails, the extraction is not started, and ok is false with neither an error
            // in run nor one in gerr. The branch for that case below reports it as corrupt.
            const gboolean ok =
                run.match(cabinet.p, layout) &&
                gcab_cabinet_extract_simple(
                    cabinet.p, nullptr,
                    [](GCabFile* file, gpointer data) { return static_cast<CopyRun*>(data)->next(file); },
                    &run, cancel.p, &gerr);
            if (ok) {
                run.finish();
            } else if (run.error == FDIERROR_NONE && gerr == nullptr) {
                run.fail(FDIERROR_CORRUPT_CABINET);  // the library read another table than the checks
            } else if (run.pending != nullptr) {
                c->close(run.pendingHandle);  // its data never came whole
            }
            // The run's own error goes first: fail cancels the extraction, so gerr then only says
            // that it was cancelled.
            if (run.error != FDIERROR_NONE) {
                result = run.error;
            } else if (!ok) {
                result =
                    gerr != nullptr && gerr->domain == GCAB_ERROR && gerr->code == GCAB_ERROR_NOT_SUPPORTED
                        ? FDIERROR_BAD_COMPR_TYPE
                    : gerr != nullptr && gerr->domain == GCAB_ERROR && gerr->code == GCAB_ERROR_FAILED
                        ? FDIERROR_MDI_FAIL
                        : FDIERROR_CORRUPT_CABINET;
            } else if (layout.damaged) {
                result = FDIERROR_CORRUPT_CABINET;  // whatever the copy left out, the cabinet is not whole
            }
            g_clear_error(&gerr);
        }
    }
    c->close(hf);
    if (result != FDIERROR_NONE) {
        setError(c->erf, result, 0);
        return FALSE;
    }
    return TRUE;
}

// Frees the context alone; FDICopy has already closed the cabinet handles it opened.
BOOL FDIDestroy(HFDI context) {
    auto* c = static_cast<FdiContext*>(context);
    if (c == nullptr) {
        return FALSE;
    }
    delete c;
    return TRUE;
}

}  // namespace vorn::win
