// The network layer's own limit for an upload: a bare QNetworkAccessManager
// post of the file, with nothing of the library around it.
// zel-bench-qnam-post URL FILE
#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: zel-bench-qnam-post URL FILE\n");
        return 2;
    }
    // The manager reads the body from this device while the event loop runs, so the file must stay
    // open until exec() returns. Declared before the manager, it is also destroyed after it.
    QFile file(args.at(2));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(2)));
        return 2;
    }
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(args.at(1)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/zip"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, file.size());
    QNetworkReply* reply = manager.post(request, &file);
    QObject::connect(reply, &QNetworkReply::finished, &app, [reply] {
        // Without any HTTP answer the attribute is an invalid variant and toInt() gives 0, so a
        // refused connection is reported as status 0 beside Qt's error text.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Only 200 passes; a 201 or 204 would end with exit code 1 even though Qt reports no
        // error.
        const bool sent = reply->error() == QNetworkReply::NoError && status == 200;
        if (!sent)
            std::fprintf(stderr, "post failed: %s, status %d\n", qPrintable(reply->errorString()),
                status);
        QCoreApplication::exit(sent ? 0 : 1);
    });
    return app.exec();
}
