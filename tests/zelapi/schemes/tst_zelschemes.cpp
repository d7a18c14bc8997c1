#include "requestkinds.h"
#include "responsewatch.h"
#include "testfiles.h"
#include "testserver.h"

#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

// A key file that also reads as a login page with a ticket.
const QByteArray kSecret("BEGIN PRIVATE KEY <input name=\"lt\" value=\"TOPSECRET\">");

enum class Scheme
{
    File,
    UpperCaseFile,
    Data,
    Ftp
};

QString refusedUrl(Scheme scheme, const QString& secretFile, const TestServer& server)
{
    switch (scheme) {
    case Scheme::File:
        return QUrl::fromLocalFile(secretFile).toString();
    case Scheme::UpperCaseFile:
        return QStringLiteral("FILE://") + secretFile;
    case Scheme::Data:
        return QStringLiteral("data:text/plain;base64,") + QString::fromLatin1(kSecret.toBase64());
    case Scheme::Ftp:
        return QStringLiteral("ftp://127.0.0.1:%1/secret").arg(server.serverPort());
    }
    return {};
}

const char* schemeName(Scheme scheme)
{
    switch (scheme) {
    case Scheme::File:
        return "file";
    case Scheme::UpperCaseFile:
        return "FILE";
    case Scheme::Data:
        return "data";
    case Scheme::Ftp:
        return "ftp";
    }
    return "?";
}

QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

class tst_ZelSchemes : public QObject
{
    Q_OBJECT

private slots:
    void nonHttpUrlsAreRefused_data();
    void nonHttpUrlsAreRefused();
    void refusedRequestCancelled();
    void portalLocationToLocalFile_data();
    void portalLocationToLocalFile();
};

void tst_ZelSchemes::nonHttpUrlsAreRefused_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("scheme");
    for (RequestKind kind : allRequestKinds()) {
        for (Scheme scheme : { Scheme::File, Scheme::UpperCaseFile, Scheme::Data, Scheme::Ftp })
            QTest::addRow("%s %s:", requestKindName(kind), schemeName(scheme))
                << int(kind) << int(scheme);
    }
}

// A URL a service or a portal handed over must never make the host read a
// local file or talk anything but HTTP: every other scheme ends as a
// network failure with one finished(), and nothing is opened, sent or saved.
void tst_ZelSchemes::nonHttpUrlsAreRefused()
{
    QFETCH(int, kind);
    QFETCH(int, scheme);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString secretFile = work.filePath(QStringLiteral("id_rsa"));
    QVERIFY(writeFile(secretFile, kSecret));
    TestServer ftpSide;
    ZelNetworkAccessManager client(nullptr);

    const QString url = refusedUrl(Scheme(scheme), secretFile, ftpSide);
    QVERIFY(startRequest(client, RequestKind(kind), 1, url, work.path()));
    auto outcome = watchRequest(client, 1);
    QCOMPARE(outcome->finishedCount, 0);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->requestId, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QCOMPARE(outcome->code, 0);
    QVERIFY2(!outcome->message.contains(QLatin1String("TOPSECRET")), qPrintable(outcome->message));
    QVERIFY(!client.requestById(1));

    QCoreApplication::processEvents();
    QCOMPARE(outcome->finishedCount, 1);
    QCOMPARE(ftpSide.connectionCount(), 0);
    if (RequestKind(kind) == RequestKind::Download)
        QCOMPARE(filesIn(buildsDirIn(work.path())), QStringList());
}

// The cancels end a refused request as any other: once, inside the call.
void tst_ZelSchemes::refusedRequestCancelled()
{
    ZelNetworkAccessManager client(nullptr);
    client.get(1, QStringLiteral("file:///etc/passwd"));
    client.get(2, QStringLiteral("data:,x"));
    auto first = watchRequest(client, 1);
    auto second = watchRequest(client, 2);
    client.cancelRequest(1);
    QCOMPARE(first->finishedCount, 1);
    QCOMPARE(first->errorCode, int(Error::Network));
    QCOMPARE(second->finishedCount, 0);
    client.cancelAllRequests();
    QCOMPARE(second->finishedCount, 1);
    QCoreApplication::processEvents();
    QCOMPARE(first->finishedCount, 1);
    QCOMPARE(second->finishedCount, 1);
}

void tst_ZelSchemes::portalLocationToLocalFile_data()
{
    QTest::addColumn<int>("followedWith");
    for (RequestKind kind : { RequestKind::SignIn, RequestKind::Get, RequestKind::Download })
        QTest::addRow("followed with %s", requestKindName(kind)) << int(kind);
}

// A portal whose redirect names a local file: neither portal request
// follows it, and the host that follows it as the guide shows gets a
// refusal, not the file.
void tst_ZelSchemes::portalLocationToLocalFile()
{
    QFETCH(int, followedWith);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString secretFile = work.filePath(QStringLiteral("id_rsa"));
    QVERIFY(writeFile(secretFile, kSecret));
    const QByteArray location = QUrl::fromLocalFile(secretFile).toEncoded();
    TestServer portal(TestServer::replyWith(TestServer::reply(302, "moved", "text/plain",
        { { "Location", location }, { "Set-Cookie", "TGC=1; Path=/" } })));
    ZelNetworkAccessManager client(nullptr);

    client.ssoFormTalvor(1, portal.url(QStringLiteral("/login")).toString());
    auto form = watchRequest(client, 1);
    QTRY_COMPARE(form->finishedCount, 1);
    QCOMPARE(form->code, 302);
    QVERIFY(!form->message.contains(QLatin1String("TOPSECRET")));

    client.ssoAuthTalvor(2, portal.url(QStringLiteral("/auth")).toString(), QStringLiteral("a=1"));
    auto auth = watchRequest(client, 2);
    QTRY_COMPARE(auth->finishedCount, 1);
    QCOMPARE(auth->code, 302);
    QVERIFY(auth->message.endsWith(QString::fromLatin1(location) + QLatin1Char('"')));
    QCOMPARE(portal.requests().size(), 2);

    const QUrl target = portal.url().resolved(QUrl::fromEncoded(location));
    QVERIFY(startRequest(client, RequestKind(followedWith), 3,
        QString::fromLatin1(target.toEncoded()), work.path()));
    auto followed = watchRequest(client, 3);
    QTRY_COMPARE(followed->finishedCount, 1);
    QCOMPARE(followed->errorCode, int(Error::Network));
    QCOMPARE(followed->code, 0);
    QVERIFY2(!followed->message.contains(QLatin1String("TOPSECRET")), qPrintable(followed->message));
    QCOMPARE(portal.requests().size(), 2);
    if (RequestKind(followedWith) == RequestKind::Download)
        QCOMPARE(filesIn(buildsDirIn(work.path())), QStringList());
}

QTEST_GUILESS_MAIN(tst_ZelSchemes)
#include "tst_zelschemes.moc"
