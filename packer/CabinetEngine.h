#pragma once
// The cabinet engine of BrelPack: a folder tree into a cabinet through the platform's cabinet
// creation calls, and the embedded cabinet of an executable listed or extracted, read in place
// from the executable's resource through pseudo-file handles.

#include <cstdint>
#include <string>

#include "platform/win/Cabinet.h"

namespace vorn::packer {

using win::DWORD;
using win::INT_PTR;

// Result codes: 0, a platform error code, or kCabinetErrorBase plus the cabinet error number.
inline constexpr DWORD kCabinetErrorBase = 0xB000;
inline constexpr win::WORD kEmbeddedCabId = 1200;
inline constexpr win::WORD kEmbeddedCabLanguage = 1033;

class CCabinetCreate {
  public:
    CCabinetCreate();
    virtual ~CCabinetCreate();
    CCabinetCreate(const CCabinetCreate&) = delete;
    CCabinetCreate& operator=(const CCabinetCreate&) = delete;

    // Opens the creation context for the cabinet "Packed.cab" in `cabinetFolder` (with its
    // trailing separator); false when it cannot be opened (the error record says why).
    bool create(const std::string& cabinetFolder);
    // Adds one file; false, with the error record set, when it cannot be stored.
    bool addFile(const std::string& sourcePath, const std::string& storedName);
    // Writes the cabinet out and closes the context; false when the cabinet could not be written.
    bool flushAndDestroy();
    const win::ERF& error() const { return erf_; }

    virtual int OnFilePlaced(const char* storedName, long size);
    virtual int OnStatus(unsigned kind, unsigned long value1, unsigned long value2);

  private:
    win::HFCI context_ = nullptr;
    win::CCAB ccab_{};
    win::ERF erf_{};
};

class CCabCreate : public CCabinetCreate {
  public:
    int OnFilePlaced(const char* storedName, long size) override;
};

class CCabinetExtractBase {
  public:
    CCabinetExtractBase();
    virtual ~CCabinetExtractBase();
    CCabinetExtractBase(const CCabinetExtractBase&) = delete;
    CCabinetExtractBase& operator=(const CCabinetExtractBase&) = delete;

    virtual INT_PTR Open(char* path, int flags, int mode);
    virtual unsigned Read(INT_PTR handle, void* buffer, unsigned count);
    virtual unsigned Write(INT_PTR handle, void* buffer, unsigned count);
    virtual int Close(INT_PTR handle);
    virtual long Seek(INT_PTR handle, long distance, int origin);
    virtual bool AcceptFile(const char* storedName);

    // Opens the extraction context; a failure is kCabinetErrorBase plus its number, else 0.
    DWORD createContext();
    win::HFDI context() const { return context_; }
    // Runs the copy into `destination` (empty: list only); 0 or kCabinetErrorBase plus the number.
    DWORD Extract(const std::wstring& destination);
    INT_PTR OnNotify(win::FDINOTIFICATIONTYPE kind, win::PFDINOTIFICATION record);
    const win::ERF& error() const { return erf_; }
    // The stored name of the file whose data the last failed copy found damaged; empty when the
    // failure lay elsewhere.
    const std::string& damagedFile() const { return damagedFile_; }

  protected:
    // After a failed copy: the file it was at, when the failure was one of damaged data.
    void noteDamagedFile(int error);

    std::string cabinetPath_;  // empty for a memory source
    std::string destination_;  // with its trailing separator; empty when listing
    std::string openOutput_;   // the output file being written, until its data is whole
    std::string currentFile_;  // the file told last, until it is complete

  private:
    win::HFDI context_ = nullptr;
    win::ERF erf_{};
    std::string damagedFile_;
};

class CCabinetMemoryExtract : public CCabinetExtractBase {
  public:
    static constexpr INT_PTR kFirstPseudoHandle = 0x8000;
    static constexpr int kPositions = 4;

    void setBlock(const std::uint8_t* bytes, std::size_t size) {
        bytes_ = bytes;
        size_ = size;
    }
    INT_PTR Open(char* path, int flags, int mode) override;
    unsigned Read(INT_PTR handle, void* buffer, unsigned count) override;
    int Close(INT_PTR handle) override;
    long Seek(INT_PTR handle, long distance, int origin) override;

  private:
    static bool isPseudo(INT_PTR h) { return h >= kFirstPseudoHandle && h < kFirstPseudoHandle + kPositions; }
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    long positions_[kPositions] = {-1, -1, -1, -1};
};

class CBrelExtract : public CCabinetMemoryExtract {
  public:
    explicit CBrelExtract(bool extract) : extract_(extract) {}
    bool AcceptFile(const char* storedName) override;

  private:
    bool extract_;
};

// Walks `current` (below `root`; both with their trailing separator) into the cabinet. The first
// failure of listing a folder, of a sub-walk or of adding a file is the result; the walk stops there
// and `failedPath` names the folder or file it could not take.
DWORD addFolderToCab(CCabinetCreate& cab, const std::wstring& root, const std::wstring& current,
                     std::wstring& failedPath);
// Reads every file of a cabinet in memory through the extraction calls and keeps nothing: 0 when
// the whole cabinet reads, else kCabinetErrorBase plus the extraction error number;
// `damagedFile` then names the stored file whose data is damaged, when that was the failure.
DWORD checkCabinet(const std::uint8_t* bytes, std::size_t size, std::wstring& damagedFile);
// Lists (extract false) or extracts the embedded cabinet of `target` into `destination`;
// `damagedFile` as for checkCabinet. Listing reads the whole cabinet's checks too.
DWORD accessEmbeddedCab(const std::wstring& target, bool extract, const std::wstring& destination,
                        std::wstring& damagedFile);

// A stored name that could reach outside the destination: "..", a drive, more than the one
// leading separator, an empty part.
bool isSafeStoredName(const std::string& name);

// The temporary-file callback's names: files made by mkstemp in a private folder (mode 0700).
bool makeTemporaryFile(char* name, int size);

}  // namespace vorn::packer
