#include "archivecheck.h"

#include <zelzipper.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>

using namespace ZelNameSpace::Internal;

// An entry past 4 GiB, which only Zip64 can describe. The source is a sparse
// file, so the test needs little disk, but packing and checking it reads
// 4 GiB twice: it is built only on request (ZELAPI_TEST_LARGE_ARCHIVES).
class tst_ZelLargeArchive : public QObject
{
    Q_OBJECT

private slots:
    void entryPast4GiBUsesZip64();
};

void tst_ZelLargeArchive::entryPast4GiBUsesZip64()
{
    const qint64 size = (qint64(1) << 32) + 10;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("sparse.bin"));
    const QString archive = dir.filePath(QStringLiteral("large.zip"));
    QFile sparse(source);
    QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(size));
    sparse.close();

    ZelZipper zipper(nullptr);
    zipper.setFileName(archive);
    zipper.setFiles({ source });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));

    const QString unzipFailure = unzipTestFailure(archive);
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
    QuaZip zip(archive);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    const QList<QuaZipFileInfo64> entries = zip.getFileInfoList64();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(qint64(entries.first().uncompressedSize), size);
    // The entry's sizes live in its Zip64 extended information field (tag 1).
    QVERIFY2(entries.first().extra.startsWith(QByteArray("\x01\x00", 2)),
        entries.first().extra.toHex().constData());
}

QTEST_GUILESS_MAIN(tst_ZelLargeArchive)
#include "tst_zellargearchive.moc"
