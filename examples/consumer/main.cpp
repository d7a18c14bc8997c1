// A host in one file: one service client, one GET of the build service's
// targets, and the response read inside the request's finished() handler.
#include <zelapi/zelconstants.h>
#include <zelapi/zelnetworkaccessmanager.h>
#include <zelapi/zelnetworkrequestbase.h>
#include <zelapi/zelresponse.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

using namespace ZelNameSpace::Internal;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString url = arguments.size() > 1
        ? arguments.at(1)
        : QLatin1String(ZelNameSpace::Constants::SERVER_URL) + QLatin1String("/properties");

    ZelNetworkAccessManager client(nullptr);
    client.get(1, url);
    ZelNetworkRequestBase* request = client.requestById(1);
    QObject::connect(request, &ZelNetworkRequestBase::finished, &app, [request] {
        // The response is deleted with its request as soon as this handler returns.
        const ZelResponse* response = request->response();
        QTextStream(stdout) << "request " << response->m_requestId << ": error "
                            << response->m_errorCode << ", HTTP " << response->m_code
                            << ", message " << response->message() << '\n';
        QCoreApplication::quit();
    });
    return app.exec();
}
