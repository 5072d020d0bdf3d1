#pragma once
// The server's own temporary files and folders: spooled request bodies,
// uploads moved out of memory, exports being written. Where the platform
// allows, a temporary file has no name at all and vanishes with its last
// descriptor, whatever ends the process. A named one carries the kind and
// the process id, "crm-<kind>-<pid>-XXXXXX", so that a server starting
// after a crash can tell what its dead predecessors left from the files of
// servers still running beside it in the same directory.
#include <cstddef>
#include <string>
#include <string_view>

namespace crm {

// TMPDIR when set, else /tmp.
std::string TempDirectory();

// A mkstemp/mkdtemp template in `dir` for a temporary of one of the kinds
// below ("body", "multipart", "export").
std::string TempTemplate(const std::string& dir, std::string_view kind);

// An unnamed temporary file in `dir` (O_TMPFILE), open for reading and
// writing; where the file system has none, a named one unlinked at once.
// -1 with errno set when neither can be made.
int OpenUnnamedTemp(const std::string& dir, std::string_view kind);

// Removes from `dir` the temporaries named by TempTemplate whose process
// is gone, or whose id is this process's own (an earlier process had it).
// A process id taken again by an unrelated process keeps its files until a
// later start. Returns how many entries were removed.
size_t SweepTempLeftovers(const std::string& dir);

}  // namespace crm
