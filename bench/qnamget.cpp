// The network layer's own limit for a download: a bare QNetworkAccessManager
// get that writes each arrived piece of the body to a file, with nothing of
// the library around it. zel-bench-qnam-get URL FILE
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
        std::fprintf(stderr, "usage: zel-bench-qnam-get URL FILE\n");
        return 2;
    }
    QFile file(args.at(2));
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args.at(2)));
        return 2;
    }
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(args.at(1))));
    QObject::connect(reply, &QNetworkReply::readyRead, &app, [reply, &file] {
        file.write(reply->readAll());
    });
    QObject::connect(reply, &QNetworkReply::finished, &app, [reply, &file] {
        file.write(reply->readAll());
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool saved = reply->error() == QNetworkReply::NoError && status == 200 && file.flush();
        if (!saved)
            std::fprintf(stderr, "get failed: %s, status %d\n", qPrintable(reply->errorString()),
                status);
        QCoreApplication::exit(saved ? 0 : 1);
    });
    return app.exec();
}
