// The form of the SDK this library is built as: the main program's, or with PLEXA_WORKER_FORM the
// power-level worker's.
#include <cstring>

#include "sdk/plexa/PlexaForm.h"

namespace plexa::form {

#if defined(PLEXA_WORKER_FORM)
extern const LibVersion kLibraryVersion = {
    {'0', '4', '\0'}, {'0', '2', '\0'}, {'0', '\0', '\0', '\0', '\0'}, {'1', '0', '1', '3', '\0'}};
extern const bool kChecksSdevTable = false;
extern const bool kReadsFacsThroughFacp = false;
// The trace and container libraries of this form carry its last text too; set before main.
const bool kCarriedRevisionSet = [] {
    std::memcpy(sdkCarriedLibVersion.revision, kLibraryVersion.revision, sizeof kLibraryVersion.revision);
    return true;
}();
#else
extern const LibVersion kLibraryVersion = kSdkLibVersion;
extern const bool kChecksSdevTable = true;
extern const bool kReadsFacsThroughFacp = true;
#endif

}  // namespace plexa::form
