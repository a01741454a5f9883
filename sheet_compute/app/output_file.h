// Writing the output file whole or not at all: the bytes go to a new file of a temporary name in
// the target's folder, which then replaces the target by a rename, so a failed write never
// leaves a truncated or half-written output and never touches an earlier one. A new output gets
// the mode a created file would get (0666 less the umask); a replaced one keeps its mode. A
// target that is a symbolic link has the file it points to replaced. Main thread only (it reads
// the umask).
#pragma once

#include <string>
#include <string_view>

namespace sheet::app {

// False with a reason in `error` (such as "No such file or directory") when the file could not be
// written; nothing of the attempt is left behind then.
bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string& error);

}  // namespace sheet::app
