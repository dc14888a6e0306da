#pragma once
// What a worker program writes on its standard output or error, passed on to this program's own
// stream of the same kind as it comes (where the worker would have written it itself), with its
// last line kept: a worker that ends at once is then reported with its own reason, not only its
// exit code. Whole lines are passed on, never a fragment that the next text would join. Passing
// on never waits for that stream's reader: what the stream cannot take at once is held (a bounded
// amount for each stream) and written as the stream takes it, so a reader that keeps up gets every
// line and one that does not read holds up no start, stop or exit of this program; only once such
// a reader has let the hold fill are lines dropped, whole ones.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace vorn {

class WorkerOutputRoute;

class WorkerOutput {
  public:
    // The longest last line kept; a longer one is cut.
    static constexpr std::size_t kLineChars = 200;

    // A pipe for one of a worker's output streams, passed on from now on by the relay of the
    // process to this program's descriptor `passOnTo` (its standard output or error), line by line
    // as that descriptor takes it. Null when no pipe can be made: the worker then writes to
    // that stream itself. `writeEnd` is the descriptor the worker gets; the caller closes it once
    // the worker has started (or could not start).
    static std::shared_ptr<WorkerOutput> open(int& writeEnd, int passOnTo);

    // The last line the worker wrote, without its line end (a line it left unfinished counts);
    // empty when it wrote none. What the pipe holds is read first, without waiting, so once the
    // worker has ended this is its last line.
    std::string lastLine();

    ~WorkerOutput();
    WorkerOutput(const WorkerOutput&) = delete;
    WorkerOutput& operator=(const WorkerOutput&) = delete;

  private:
    friend class WorkerOutputRelay;
    WorkerOutput(int readEnd, std::shared_ptr<WorkerOutputRoute> route);

    // Reads what the pipe holds, without waiting, into pending_ and the lines; mutex_ held. Whether
    // anything was read.
    bool readAvailableLocked();
    // Takes what of pending_ is ready to pass on: its whole lines, and with `all` (the pipe has
    // ended, or the relay stops) the unfinished one given a line end; mutex_ held.
    std::string takeLinesLocked(bool all);
    void keepLinesLocked(const char* data, std::size_t size);

    // How the relay writes to `passOnTo`; shared by every output passed on to the same file.
    const std::shared_ptr<WorkerOutputRoute> route_;
    std::mutex mutex_;     // guards every member below
    int fd_;               // the read end; -1 once the relay has closed it
    bool ended_ = false;   // every writer has gone
    std::string pending_;  // read, not yet passed on: whole lines, then the unfinished one
    std::string line_;     // the line being written
    std::string last_;     // the last finished line that was not empty
};

}  // namespace vorn
