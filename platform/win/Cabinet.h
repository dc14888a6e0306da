#pragma once
// The cabinet creation (FCI...) and extraction (FDI...) calls, over libgcab: Microsoft cabinet
// files with MSZIP (or no) compression, driven through the caller's callbacks for every file and
// memory access, as the Windows interface is.
//
// What this stand-in does differently from the Windows library, and why:
// - Creation reads each source file whole through the open-information and read callbacks when
//   it is added (so a file that cannot be read fails FCIAddFile at once) and keeps the data in
//   memory until the flush; no temporary files are needed, so the temporary-file callback is not
//   called. One cabinet: no size limit short of the format's, the next-cabinet callback is never
//   needed. Files of one compression type share one folder.
// - A name that is not ASCII is stored with the UTF-8 name flag (0x80).
// - Every cabinet written carries, besides each data block's checksum, an integrity record in the
//   header's reserved area: a CRC-32 of the headers and of every data block (CabinetLayout.h).
// - Extraction reads the cabinet through the open, read, seek and close callbacks (origin 0 and 1
//   only). Before it tells of any file it checks the headers (fields in range and consistent) and
//   every data block (sizes, bounds, checksum, the integrity record when there is one): headers
//   that do not hold together fail the copy with FDIERROR_CORRUPT_CABINET at once. A damaged
//   block fails it at the first file whose data the block holds: that file's copy-file
//   notification comes (so the caller learns its name), its data is never written, and the copy
//   ends with FDIERROR_CORRUPT_CABINET; the files before it are whole. The close-file notification
//   carries the stored DOS date and time (local time) and attributes, for the caller to set.
// - Spanned cabinet sets are not supported (FDIERROR_WRONG_CABINET).

#include <cstdint>

#include "platform/win/WinTypes.h"

namespace vorn::win {

using INT_PTR = std::intptr_t;

struct ERF {
    int erfOper;  // the FCIERR_ or FDIERROR_ number
    int erfType;  // the runtime or platform error behind it
    BOOL fError;
};
using PERF = ERF*;

// ---- creation ----

inline constexpr int FCIERR_NONE = 0;
inline constexpr int FCIERR_OPEN_SRC = 1;
inline constexpr int FCIERR_READ_SRC = 2;
inline constexpr int FCIERR_ALLOC_FAIL = 3;
inline constexpr int FCIERR_TEMP_FILE = 4;
inline constexpr int FCIERR_BAD_COMPR_TYPE = 5;
inline constexpr int FCIERR_CAB_FILE = 6;
inline constexpr int FCIERR_USER_ABORT = 7;
inline constexpr int FCIERR_MCI_FAIL = 8;
inline constexpr int FCIERR_CAB_FORMAT_LIMIT = 9;

using TCOMP = USHORT;
inline constexpr TCOMP tcompTYPE_NONE = 0;
inline constexpr TCOMP tcompTYPE_MSZIP = 1;

inline constexpr UINT statusFile = 0;
inline constexpr UINT statusFolder = 1;
inline constexpr UINT statusCabinet = 2;

inline constexpr USHORT _A_RDONLY = 0x01;
inline constexpr USHORT _A_HIDDEN = 0x02;
inline constexpr USHORT _A_SYSTEM = 0x04;
inline constexpr USHORT _A_ARCH = 0x20;
inline constexpr USHORT _A_EXEC = 0x40;
inline constexpr USHORT _A_NAME_IS_UTF = 0x80;

inline constexpr int CB_MAX_DISK_NAME = 256;
inline constexpr int CB_MAX_CABINET_NAME = 256;
inline constexpr int CB_MAX_CAB_PATH = 256;

struct CCAB {
    ULONG cb;              // largest cabinet
    ULONG cbFolderThresh;  // largest folder
    UINT cbReserveCFHeader;
    UINT cbReserveCFFolder;
    UINT cbReserveCFData;
    int iCab;
    int iDisk;
    int fFailOnIncompressible;
    USHORT setID;
    char szDisk[CB_MAX_DISK_NAME];
    char szCab[CB_MAX_CABINET_NAME];
    char szCabPath[CB_MAX_CAB_PATH];  // folder, with its trailing separator
};
using PCCAB = CCAB*;

using HFCI = void*;
using PFNFCIALLOC = void* (*)(ULONG cb);
using PFNFCIFREE = void (*)(void* memory);
using PFNFCIOPEN = INT_PTR (*)(char* file, int oflag, int pmode, int* err, void* pv);
using PFNFCIREAD = UINT (*)(INT_PTR hf, void* memory, UINT cb, int* err, void* pv);
using PFNFCIWRITE = UINT (*)(INT_PTR hf, void* memory, UINT cb, int* err, void* pv);
using PFNFCICLOSE = int (*)(INT_PTR hf, int* err, void* pv);
using PFNFCISEEK = long (*)(INT_PTR hf, long dist, int seekType, int* err, void* pv);
using PFNFCIDELETE = int (*)(char* file, int* err, void* pv);
using PFNFCIGETTEMPFILE = BOOL (*)(char* tempName, int cbTempName, void* pv);
using PFNFCIFILEPLACED = int (*)(PCCAB ccab, char* file, long cbFile, BOOL continuation, void* pv);
using PFNFCIGETNEXTCABINET = BOOL (*)(PCCAB ccab, ULONG cbPrevCab, void* pv);
using PFNFCISTATUS = long (*)(UINT typeStatus, ULONG cb1, ULONG cb2, void* pv);
using PFNFCIGETOPENINFO = INT_PTR (*)(char* name, USHORT* date, USHORT* time, USHORT* attribs, int* err,
                                      void* pv);

HFCI FCICreate(PERF erf, PFNFCIFILEPLACED filePlaced, PFNFCIALLOC alloc, PFNFCIFREE free, PFNFCIOPEN open,
               PFNFCIREAD read, PFNFCIWRITE write, PFNFCICLOSE close, PFNFCISEEK seek, PFNFCIDELETE remove,
               PFNFCIGETTEMPFILE tempFile, PCCAB ccab, void* pv);
BOOL FCIAddFile(HFCI context, char* sourceFile, char* storedName, BOOL execute,
                PFNFCIGETNEXTCABINET nextCabinet, PFNFCISTATUS status, PFNFCIGETOPENINFO openInfo,
                TCOMP compression);
// Writes the cabinet szCabPath + szCab through the open, write and close callbacks; a partial
// cabinet is deleted through the delete callback.
BOOL FCIFlushCabinet(HFCI context, BOOL getNextCab, PFNFCIGETNEXTCABINET nextCabinet, PFNFCISTATUS status);
BOOL FCIDestroy(HFCI context);

// ---- extraction ----

inline constexpr int FDIERROR_NONE = 0;
inline constexpr int FDIERROR_CABINET_NOT_FOUND = 1;
inline constexpr int FDIERROR_NOT_A_CABINET = 2;
inline constexpr int FDIERROR_UNKNOWN_CABINET_VERSION = 3;
inline constexpr int FDIERROR_CORRUPT_CABINET = 4;
inline constexpr int FDIERROR_ALLOC_FAIL = 5;
inline constexpr int FDIERROR_BAD_COMPR_TYPE = 6;
inline constexpr int FDIERROR_MDI_FAIL = 7;
inline constexpr int FDIERROR_TARGET_FILE = 8;
inline constexpr int FDIERROR_RESERVE_MISMATCH = 9;
inline constexpr int FDIERROR_WRONG_CABINET = 10;
inline constexpr int FDIERROR_USER_ABORT = 11;

inline constexpr int cpuUNKNOWN = -1;

enum FDINOTIFICATIONTYPE {
    fdintCABINET_INFO = 0,
    fdintPARTIAL_FILE = 1,
    fdintCOPY_FILE = 2,
    fdintCLOSE_FILE_INFO = 3,
    fdintNEXT_CABINET = 4,
    fdintENUMERATE = 5,
};

struct FDINOTIFICATION {
    long cb;     // file size
    char* psz1;  // stored name
    char* psz2;
    char* psz3;
    void* pv;     // the user data of FDICopy
    INT_PTR hf;   // the output file (close-file notification)
    USHORT date;  // DOS date, local time
    USHORT time;  // DOS time, local time
    USHORT attribs;
    USHORT setID;
    USHORT iCabinet;
    USHORT iFolder;
    int fdie;
};
using PFDINOTIFICATION = FDINOTIFICATION*;

struct FDICABINETINFO {
    long cbCabinet;
    USHORT cFolders;
    USHORT cFiles;
    USHORT setID;
    USHORT iCabinet;
    BOOL fReserve;
    BOOL hasprev;
    BOOL hasnext;
};
using PFDICABINETINFO = FDICABINETINFO*;

using HFDI = void*;
using PFNALLOC = void* (*)(ULONG cb);
using PFNFREE = void (*)(void* memory);
using PFNOPEN = INT_PTR (*)(char* file, int oflag, int pmode);
using PFNREAD = UINT (*)(INT_PTR hf, void* memory, UINT cb);
using PFNWRITE = UINT (*)(INT_PTR hf, void* memory, UINT cb);
using PFNCLOSE = int (*)(INT_PTR hf);
using PFNSEEK = long (*)(INT_PTR hf, long dist, int seekType);
// Copy-file answers the output handle, 0 to skip the file, -1 to abort; close-file answers TRUE,
// FALSE or -1 to abort; the others answer 0 (or -1 to abort).
using PFNFDINOTIFY = INT_PTR (*)(FDINOTIFICATIONTYPE type, PFDINOTIFICATION notification);
using PFNFDIDECRYPT = int (*)(void* decrypt);

HFDI FDICreate(PFNALLOC alloc, PFNFREE free, PFNOPEN open, PFNREAD read, PFNWRITE write, PFNCLOSE close,
               PFNSEEK seek, int cpuType, PERF erf);
// Reads the cabinet header at the handle's current position.
BOOL FDIIsCabinet(HFDI context, INT_PTR hf, PFDICABINETINFO info);
BOOL FDICopy(HFDI context, char* cabinetName, char* cabinetPath, int flags, PFNFDINOTIFY notify,
             PFNFDIDECRYPT decrypt, void* user);
BOOL FDIDestroy(HFDI context);

}  // namespace vorn::win
