#include <zelapi/zelconstants.h>
#include <zelapi/zelnetworkaccessmanager.h>
#include <zelapi/zelresponse.h>

#include <QCoreApplication>
#include <QTextStream>

using namespace ZelNameSpace;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Internal::ZelNetworkAccessManager client(nullptr);
    Internal::ZelResponse response(nullptr);
    response.setMessage(QStringLiteral("linked"));
    QTextStream(stdout) << response.message() << ' ' << Constants::JS_MESSAGE_SEPARATOR << '\n';
    return client.requestById(1) == nullptr ? 0 : 1;
}
