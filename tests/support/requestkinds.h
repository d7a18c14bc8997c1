#ifndef ZEL_REQUESTKINDS_H
#define ZEL_REQUESTKINDS_H

#include "testfiles.h"

#include <zelnetworkaccessmanager.h>

#include <QDir>
#include <QList>
#include <QString>

// Every start operation of the service client, for tests that must hold for
// each kind of request alike.
enum class RequestKind
{
    Get,
    SignIn,
    PortalForm,
    PortalAuth,
    Upload,
    Download
};

inline QList<RequestKind> allRequestKinds()
{
    return { RequestKind::Get, RequestKind::SignIn, RequestKind::PortalForm,
        RequestKind::PortalAuth, RequestKind::Upload, RequestKind::Download };
}

inline const char* requestKindName(RequestKind kind)
{
    switch (kind) {
    case RequestKind::Get:
        return "get";
    case RequestKind::SignIn:
        return "signIn";
    case RequestKind::PortalForm:
        return "ssoFormTalvor";
    case RequestKind::PortalAuth:
        return "ssoAuthTalvor";
    case RequestKind::Upload:
        return "postFile";
    case RequestKind::Download:
        return "downloadBinary";
    }
    return "?";
}

// The file an upload sends and the folder a download saves into, both in
// workDir.
inline QString uploadFileIn(const QString& workDir)
{
    return workDir + QStringLiteral("/upload.zip");
}

inline QString buildsDirIn(const QString& workDir)
{
    return workDir + QStringLiteral("/builds");
}

// Starts one request of the kind; false when the upload file or the builds
// folder could not be made.
inline bool startRequest(ZelNameSpace::Internal::ZelNetworkAccessManager& client,
    RequestKind kind, int id, const QString& url, const QString& workDir)
{
    switch (kind) {
    case RequestKind::Get:
        client.get(id, url);
        return true;
    case RequestKind::SignIn:
        client.signIn(id, url, QStringLiteral("SID=1"));
        return true;
    case RequestKind::PortalForm:
        client.ssoFormTalvor(id, url);
        return true;
    case RequestKind::PortalAuth:
        client.ssoAuthTalvor(id, url, QStringLiteral("TGC=1"));
        return true;
    case RequestKind::Upload:
        if (!writeFile(uploadFileIn(workDir), "PK\x05\x06 archive"))
            return false;
        client.sendZipToRemoteCompiler(id, url, uploadFileIn(workDir));
        return true;
    case RequestKind::Download:
        if (!QDir().mkpath(buildsDirIn(workDir)))
            return false;
        client.downloadBinary(id, url, buildsDirIn(workDir));
        return true;
    }
    return false;
}

#endif // ZEL_REQUESTKINDS_H
