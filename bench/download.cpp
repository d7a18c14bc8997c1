// Downloads a binary into a folder as the library does:
// zel-bench-download URL BUILDS_DIR
#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QCoreApplication>

#include <cstdio>

using namespace ZelNameSpace::Internal;

int main(int argc, char** argv)
{
    // 2 means bad arguments, 1 a failed download and 0 a saved file, so a caller can tell misuse
    // from failure.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: zel-bench-download URL BUILDS_DIR\n");
        return 2;
    }
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(1, args.at(1), args.at(2));
    // The id given to downloadBinary() is the key that finds the request here, so the two numbers
    // must match.
    ZelNetworkRequestBase* request = client.requestById(1);
    QObject::connect(request, &ZelNetworkRequestBase::finished, &app, [request] {
        const ZelResponse* response = request->response();
        // Both tests must hold: a reply without an error but with status 206 still counts as
        // failed.
        const bool saved = response->m_errorCode == Error::No && response->m_code == 200;
        if (!saved)
            std::fprintf(stderr, "download failed: error %d, status %d: %s\n",
                int(response->m_errorCode), response->m_code, qPrintable(response->message()));
        // exit() only asks the loop to stop; the handler finishes first, then exec() returns this
        // code.
        QCoreApplication::exit(saved ? 0 : 1);
    });
    return app.exec();
}
