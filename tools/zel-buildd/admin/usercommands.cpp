#include "admin/usercommands.h"

#include "admin/servicepid.h"
#include "admin/usersfile.h"
#include "auth/users.h"
#include "exitcode.h"
#include "passwordecho.h"
#include "store/store.h"

#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

namespace zelbuildd {

namespace {

void complain(const std::string& message)
{
    std::fprintf(stderr, "zel-buildd: %s\n", message.c_str());
}

std::string readLine(const char* prompt, bool terminal)
{
    termios saved {};
    if (terminal) {
        turnEchoOff(STDIN_FILENO, saved);
        std::fputs(prompt, stderr);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        restoreEcho(STDIN_FILENO, saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The users file's line for `user` with its hash marked locked or not.
std::string withLock(const std::string& line, bool locked)
{
    const auto hashStart = line.rfind(':') + 1;
    const bool marked = hashStart < line.size() && line[hashStart] == lockedMark;
    if (marked == locked)
        return line;
    return locked ? line.substr(0, hashStart) + lockedMark + line.substr(hashStart)
                  : line.substr(0, hashStart) + line.substr(hashStart + 1);
}

bool isLocked(const std::string& line)
{
    const auto hashStart = line.rfind(':') + 1;
    return hashStart < line.size() && line[hashStart] == lockedMark;
}

UsersFileEdit changeLine(
    const std::string& user, const std::function<bool(std::vector<std::string>*, int)>& change)
{
    return [user, change](std::vector<std::string>* lines, std::string* error) {
        const int index = findUserLine(*lines, user);
        if (index < 0) {
            *error = "no user " + user + " in the users file";
            return false;
        }
        return change(lines, index);
    };
}

std::optional<UsersFileEdit> editFor(const std::string& verb, const std::string& user,
    const UserCommandSetup& setup, std::string* error)
{
    if (verb == "remove")
        return changeLine(user, [](std::vector<std::string>* lines, int index) {
            lines->erase(lines->begin() + index);
            return true;
        });
    if (verb == "lock" || verb == "unlock") {
        const bool locked = verb == "lock";
        return changeLine(user, [locked](std::vector<std::string>* lines, int index) {
            (*lines)[index] = withLock((*lines)[index], locked);
            return true;
        });
    }
    // Asked before the lock is taken: nobody waits on a person typing.
    const auto password = readNewPassword(error);
    if (!password)
        return std::nullopt;
    const auto line = makeUserLine(user, *password, setup.iterations);
    if (verb == "passwd")
        return changeLine(user, [line](std::vector<std::string>* lines, int index) {
            (*lines)[index] = withLock(line, isLocked((*lines)[index]));
            return true;
        });
    return UsersFileEdit([user, line](std::vector<std::string>* lines, std::string* error) {
        if (findUserLine(*lines, user) >= 0) {
            *error = "the users file already has a user " + user;
            return false;
        }
        lines->push_back(line);
        return true;
    });
}

void tellServiceToReload(const UserCommandSetup& setup)
{
    const auto pid
        = setup.workFolder.isEmpty() ? std::nullopt : ServicePid::running(setup.workFolder);
    if (!pid) {
        std::printf("No service runs on this work folder: the change applies when it starts.\n");
        return;
    }
    if (::kill(*pid, SIGHUP) != 0) {
        complain("cannot tell the service (process " + std::to_string(*pid)
            + ") to reload: " + std::strerror(errno) + "; reload it yourself");
        return;
    }
    std::printf("Told the running service (process %d) to reload.\n", int(*pid));
}

struct Holdings
{
    qint64 bytes = 0;
    int projects = 0;
};

std::map<QString, Holdings> holdingsOf(const QString& workFolder)
{
    std::map<QString, Holdings> holdings;
    const auto path = workFolder + "/projects.sqlite";
    if (workFolder.isEmpty() || !QFileInfo::exists(path))
        return holdings;
    ProjectStore store;
    QString error;
    std::optional<std::vector<ProjectRecord>> records;
    if (!store.open(path, &error) || !(records = store.load(&error))) {
        complain(error.toStdString());
        return holdings;
    }
    for (const auto& record : *records) {
        auto& held = holdings[record.owner];
        held.bytes += record.state.diskBytes;
        ++held.projects;
    }
    return holdings;
}

int listUsers(const UserCommandSetup& setup)
{
    std::string error;
    std::vector<std::string> lines;
    if (!readUsersFileLines(QFile::encodeName(setup.usersFile).toStdString(), &lines, &error)) {
        complain(error);
        return ExitRuntimeError;
    }
    const auto holdings = holdingsOf(setup.workFolder);
    std::printf("%-24s %-6s %12s %11s\n", "NAME", "LOCKED", "QUOTA USED", "BUILDS KEPT");
    for (const auto& line : lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.empty() || line.front() == '#')
            continue;
        const auto name = line.substr(0, colon);
        const auto found = holdings.find(QString::fromStdString(name));
        const auto held = found == holdings.end() ? Holdings() : found->second;
        std::printf("%-24s %-6s %8.1f MiB %11d\n", name.c_str(), isLocked(line) ? "yes" : "no",
            double(held.bytes) / (1024 * 1024), held.projects);
    }
    return ExitSuccess;
}

} // namespace

std::optional<std::string> readNewPassword(std::string* error)
{
    const bool terminal = ::isatty(STDIN_FILENO);
    const auto password = readLine("Password: ", terminal);
    if (password.empty()) {
        *error = "no password given";
        return std::nullopt;
    }
    if (terminal && readLine("Password again: ", terminal) != password) {
        *error = "the two passwords differ";
        return std::nullopt;
    }
    return password;
}

int runUserCommand(const QStringList& arguments, const UserCommandSetup& setup)
{
    const auto verb = arguments.value(0).toStdString();
    if (verb == "list" && arguments.size() == 1)
        return listUsers(setup);
    static const QStringList verbs { "add", "passwd", "lock", "unlock", "remove" };
    if (!verbs.contains(arguments.value(0)) || arguments.size() != 2) {
        complain("a user command is add, passwd, lock, unlock or remove NAME, or list");
        return ExitUsageError;
    }
    const auto user = arguments.at(1).toStdString();
    if (!isValidUserName(user)) {
        complain("a user name must be non-empty, without ':' or blanks");
        return ExitUsageError;
    }
    std::string error;
    const auto edit = editFor(verb, user, setup, &error);
    if (!edit || !editUsersFile(QFile::encodeName(setup.usersFile).toStdString(), *edit, &error)) {
        complain(error);
        return ExitUsageError;
    }
    tellServiceToReload(setup);
    return ExitSuccess;
}

} // namespace zelbuildd
