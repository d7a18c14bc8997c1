/*
 * Runs hostile-looking inputs through three paths and compares the results with exact
 * expectations: ZelResponse's message literal, the file name taken from a content-disposition
 * header, and a whole download from a local TestServer. Qt Test calls each _data method first and
 * then runs the method of the same name once per row. The download test has no table; it checks
 * the reported error as well as what is left on disk.
 */
#include "responsewatch.h"
#include "scriptevaluation.h"
#include "testserver.h"

#include <zeldownloadbinaryrequest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

// Faults the fuzz targets in fuzz/ found, each kept from coming back.
class tst_ZelFuzzFindings : public QObject
{
    Q_OBJECT

private slots:
    void scriptLineBreaksAndByteOrderMarkAreEscaped_data();
    void scriptLineBreaksAndByteOrderMarkAreEscaped();
    void dotNamesAreNoFileNames_data();
    void dotNamesAreNoFileNames();
    void downloadNamedDotDotSavesNothing();
};

// A line or paragraph separator made the literal a syntax error, and a byte
// order mark vanished from the text the literal evaluated to.
void tst_ZelFuzzFindings::scriptLineBreaksAndByteOrderMarkAreEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("literal");
    // The text holds the one separator character, while the raw string keeps the backslash
    // sequence as typed: 3 characters in, 10 characters out with the quotes.
    QTest::addRow("line separator")
        << QStringLiteral("a\u2028b") << QStringLiteral(R"("a\u2028b")");
    QTest::addRow("paragraph separator")
        << QStringLiteral("a\u2029b") << QStringLiteral(R"("a\u2029b")");
    QTest::addRow("byte order mark")
        << QStringLiteral("\ufeffab") << QStringLiteral(R"("\ufeffab")");
    QTest::addRow("with the other escapes")
        << QStringLiteral("\n\u2028\"") << QStringLiteral(R"("\n\u2028\"")");
    // An ordinary string, not a raw one, so both characters stand unescaped in the expected
    // literal; the row fails if the escaping grows too broad.
    QTest::addRow("other format characters stay")
        << QStringLiteral("a\u00ad\u200bb") << QStringLiteral("\"a\u00ad\u200bb\"");
}

void tst_ZelFuzzFindings::scriptLineBreaksAndByteOrderMarkAreEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, literal);
    ZelResponse response(nullptr);
    response.setMessage(text);
    QCOMPARE(response.message(), literal);

    // Comparing the literal alone would not show that a script engine reads the same text back, so
    // it is evaluated too.
    QString evaluated;
    QVERIFY2(evaluateMessage(response.message(), evaluated), qPrintable(evaluated));
    QCOMPARE(evaluated, text);
}

// Names that are the builds directory or its parent were passed on as
// file names.
void tst_ZelFuzzFindings::dotNamesAreNoFileNames_data()
{
    QTest::addColumn<QByteArray>("disposition");
    QTest::addRow("dot") << QByteArray("attachment; filename=\".\"");
    QTest::addRow("dot dot") << QByteArray("attachment; filename=\"..\"");
    QTest::addRow("dot dot after a directory") << QByteArray("attachment; filename=\"a/..\"");
    // The header itself holds two backslashes here, which inside a quoted string stand for one
    // escaped backslash.
    QTest::addRow("dot dot after backslashes") << QByteArray("filename=\"..\\\\..\"");
}

void tst_ZelFuzzFindings::dotNamesAreNoFileNames()
{
    QFETCH(QByteArray, disposition);
    QCOMPARE(ZelDownloadBinaryRequest::fileNameFromDisposition(disposition), QString());
}

void tst_ZelFuzzFindings::downloadNamedDotDotSavesNothing()
{
    // The builds directory sits inside the temporary one, so a file saved under its parent would
    // still land where the test can look.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("builds")));
    TestServer server(TestServer::replyWith(TestServer::reply(200, "binary",
        "application/octet-stream", { { "content-disposition", "attachment; filename=\"..\"" } })));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(1, server.url().toString(), dir.filePath(QStringLiteral("builds")));
    auto outcome = watchRequest(client, 1);
    // Attached before wait() starts the event loop, which the request needs to make progress.
    QSignalSpy finished(client.requestById(1), &ZelNetworkRequestBase::finished);
    QVERIFY(finished.wait());

    QCOMPARE(outcome->errorCode, int(Error::FileSave));
    QCOMPARE(outcome->message, QString());
    // Hidden is included so that a leftover file starting with a dot counts as well.
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
    QCOMPARE(QDir(dir.path()).entryList(everything), QStringList(QStringLiteral("builds")));
    QVERIFY(QDir(dir.filePath(QStringLiteral("builds"))).entryList(everything).isEmpty());
}

QTEST_GUILESS_MAIN(tst_ZelFuzzFindings)
#include "tst_zelfuzzfindings.moc"
