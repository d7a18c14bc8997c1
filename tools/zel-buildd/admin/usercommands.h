#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace zelbuildd {

struct UserCommandSetup
{
    QString usersFile;
    // Where the service keeps its projects (for `user list`) and its process id (to be told
    // to reload); empty when it runs on a temporary folder.
    QString workFolder;
    int iterations = 0;
};

// `user add NAME`, `passwd NAME`, `lock NAME`, `unlock NAME`, `remove NAME`, `list`: edits
// the users file and tells the running service to reload; the process's exit code.
int runUserCommand(const QStringList& arguments, const UserCommandSetup& setup);

// A new password: typed twice without echo on a terminal, else one line of standard input.
// Nothing, with the reason in `error`, when it is empty or the two differ.
std::optional<std::string> readNewPassword(std::string* error);

} // namespace zelbuildd
