// Uploads a file as the library uploads a project archive:
// zel-bench-upload URL FILE
#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QCoreApplication>

#include <cstdio>

using namespace ZelNameSpace::Internal;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: zel-bench-upload URL FILE\n");
        return 2;
    }
    ZelNetworkAccessManager client(nullptr);
    client.sendZipToRemoteCompiler(1, args.at(1), args.at(2));
    // The request is looked up by the id passed to sendZipToRemoteCompiler(); another number here
    // would not name this upload.
    ZelNetworkRequestBase* request = client.requestById(1);
    QObject::connect(request, &ZelNetworkRequestBase::finished, &app, [request] {
        // The response belongs to the request, so everything needed from it is read inside the
        // handler.
        const ZelResponse* response = request->response();
        // A transfer without an error is not enough: the status must be exactly 200, or the driver
        // exits with 1.
        const bool sent = response->m_errorCode == Error::No && response->m_code == 200;
        if (!sent)
            std::fprintf(stderr, "upload failed: error %d, status %d: %s\n",
                int(response->m_errorCode), response->m_code, qPrintable(response->message()));
        QCoreApplication::exit(sent ? 0 : 1);
    });
    return app.exec();
}
