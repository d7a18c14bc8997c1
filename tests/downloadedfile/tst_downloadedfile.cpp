/*
 * Checks against real files that freePath picks an unused name in a folder and that moveIntoPlace
 * moves a file or gives a reason. The naming cases come from a table: for each row Qt Test runs
 * the test function once, creating the taken files in a fresh temporary folder and comparing the
 * path returned. The move test is one sequence whose second half depends on the first having moved
 * the source away.
 */
#include "downloadedfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Lets a QVariant hold the enum, which the numberBefore column and its QFETCH need.
Q_DECLARE_METATYPE(NumberBefore)

class tst_DownloadedFile : public QObject
{
    Q_OBJECT

private slots:
    void freePathNumbersTakenNames_data();
    void freePathNumbersTakenNames();
    void moveIntoPlaceMovesOrSaysWhy();
};

namespace {

// An empty file is enough, since the tests look at names and existence, not content.
void touch(const QString& path)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
}

} // namespace

void tst_DownloadedFile::freePathNumbersTakenNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<NumberBefore>("numberBefore");
    QTest::addColumn<QString>("expected");

    const QString zip = QStringLiteral("app.zip");
    QTest::addRow("free name kept") << zip << QStringList() << NumberBefore::LastDot << zip;
    QTest::addRow("taken once") << zip << QStringList { zip } << NumberBefore::LastDot
                                << QStringLiteral("app (2).zip");
    // Numbering starts at 2, so with "app.zip" and "app (2).zip" both present the next free number
    // is 3.
    QTest::addRow("taken twice") << zip << QStringList { zip, QStringLiteral("app (2).zip") }
                                 << NumberBefore::FirstDot << QStringLiteral("app (3).zip");
    const QString tarball = QStringLiteral("app.tar.gz");
    QTest::addRow("two dots, last") << tarball << QStringList { tarball } << NumberBefore::LastDot
                                    << QStringLiteral("app.tar (2).gz");
    QTest::addRow("two dots, first") << tarball << QStringList { tarball } << NumberBefore::FirstDot
                                     << QStringLiteral("app (2).tar.gz");
    const QString bare = QStringLiteral("hello");
    QTest::addRow("no extension") << bare << QStringList { bare } << NumberBefore::FirstDot
                                  << QStringLiteral("hello (2)");
    const QString hidden = QStringLiteral(".config.tar");
    QTest::addRow("leading dot, last") << hidden << QStringList { hidden } << NumberBefore::LastDot
                                       << QStringLiteral(".config (2).tar");
    // The first dot is at index 0 here, so the number goes to the end of the name instead of
    // giving " (2).config.tar".
    QTest::addRow("leading dot, first")
        << hidden << QStringList { hidden } << NumberBefore::FirstDot
        << QStringLiteral(".config.tar (2)");
}

void tst_DownloadedFile::freePathNumbersTakenNames()
{
    QFETCH(QString, name);
    QFETCH(QStringList, taken);
    QFETCH(NumberBefore, numberBefore);
    QFETCH(QString, expected);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    for (const QString& file : taken)
        touch(folder.filePath(file));
    // The result is a full path inside the folder, not a bare name.
    QCOMPARE(freePath(QDir(folder.path()), name, numberBefore), folder.filePath(expected));
}

void tst_DownloadedFile::moveIntoPlaceMovesOrSaysWhy()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString from = folder.filePath(QStringLiteral("incoming"));
    const QString to = folder.filePath(QStringLiteral("app.zip"));
    touch(from);

    QString reason;
    QVERIFY2(moveIntoPlace(from, to, reason), qPrintable(reason));
    QVERIFY(QFile::exists(to));
    QVERIFY(!QFile::exists(from));

    // The first move took "incoming" away, so this one fails for want of a source, and must leave
    // nothing at the target.
    QVERIFY(!moveIntoPlace(from, folder.filePath(QStringLiteral("again.zip")), reason));
    QVERIFY2(!reason.isEmpty(), "a failed move says why");
    QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("again.zip"))));
}

QTEST_GUILESS_MAIN(tst_DownloadedFile)
#include "tst_downloadedfile.moc"
