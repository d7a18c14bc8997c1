// The two reply parsers on arbitrary text, as a host would call them.
#include "fuzzsupport.h"

#include <zelnetworkaccessmanager.h>

using ZelNameSpace::Internal::ZelNetworkAccessManager;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A client per input: QJSEngine keeps the texts it parsed on a heap of
    // its own until it collects or ends, which the leak checker cannot see
    // into.
    ZelNetworkAccessManager client(nullptr);
    const QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));

    QString projectId, log, status;
    client.parsePostFileReply(reply, projectId, log, status);
    const QList<QPair<QString, QString>> targets = client.parsePropertiesReply(reply);
    for (const auto& target : targets) {
        if (!target.second.startsWith(QLatin1String("pSet[os]=")))
            finding("a selection of another form:", target.second);
    }
    return 0;
}
