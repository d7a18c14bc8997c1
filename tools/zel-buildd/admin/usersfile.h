#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelbuildd {

// Changes the lines of the users file; false, with the reason in `error`, leaves the file
// as it was.
using UsersFileEdit = std::function<bool(std::vector<std::string>* lines, std::string* error)>;

// Edits the users file as one step: under a lock (FILE.lock beside it) that every edit
// takes, so two edits at once never lose each other's change, it reads the lines (none when
// there is no file yet), applies `edit`, writes the result beside the file (mode 0600, the
// old file's owner) and renames it over the file. A reader sees the old file or the new,
// never a part.
bool editUsersFile(const std::string& path, const UsersFileEdit& edit, std::string* error);

// The file's lines; none when there is no file yet.
bool readUsersFileLines(
    const std::string& path, std::vector<std::string>* lines, std::string* error);

// The index of `user`'s line among `lines`, or -1.
int findUserLine(const std::vector<std::string>& lines, const std::string& user);

} // namespace zelbuildd
