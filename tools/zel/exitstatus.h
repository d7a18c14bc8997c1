#ifndef ZEL_EXITSTATUS_H
#define ZEL_EXITSTATUS_H

#include <QString>

// Exit statuses of the tool, one per kind of failure.
enum ExitStatus {
    ExitOk = 0,
    ExitUsage = 2,
    ExitUnreachable = 3,
    ExitTls = 4,
    ExitSignIn = 5,
    ExitBuildFailed = 6,
    ExitPacking = 7,
    ExitDownload = 8,
    ExitProtocol = 9,
    ExitNotEnded = 10,
    // 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
    ExitInterrupted = 130
};

// The table `zel --help` ends with; the README shows the same.
inline QString exitStatusTable()
{
    return QStringLiteral(
        "Exit statuses:\n"
        "  0    done\n"
        "  2    usage error (unknown command, option or build id, bad number or address, missing value)\n"
        "  3    a service or the proxy is unreachable, or stalled past --timeout\n"
        "  4    TLS failure (untrusted certificate, name mismatch, expired: the message says which)\n"
        "  5    sign-in refused, or the session was lost\n"
        "  6    the build failed, was refused (a full queue, a used-up quota) or cancelled, or (with --strict) produced nothing\n"
        "  7    packing failed (project folder, unreadable file or folder, scratch folder, symbolic link)\n"
        "  8    download failed (builds folder, file name, saving)\n"
        "  9    the service answered something unexpected (not JSON, too large, HTTP error, upload or unpacked size limit) or its disk is full\n"
        "  10   the build has not ended yet (download of a running build, --build-timeout reached)\n"
        "  130  interrupted (Ctrl-C; 129 a closed terminal, 143 SIGTERM); scratch files removed\n");
}

#endif // ZEL_EXITSTATUS_H
