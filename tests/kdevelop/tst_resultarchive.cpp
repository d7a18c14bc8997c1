// The plug-in's unpacking of a remote build's result.

#include "resultarchive.h"
#include "zipfixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

Q_DECLARE_METATYPE(QList<ZipEntry>)

namespace {

ZipEntry link(const QString& name, const QByteArray& target)
{
    return { name, target, 0120777 };
}

// What lies below `folder`, one "name kind" line each: a link with its target
// text, a file with its data (read through the links on its way).
QStringList layoutOf(const QString& folder)
{
    QStringList lines;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString name = QDir(folder).relativeFilePath(entry.filePath());
        if (entry.isSymLink()) {
            QByteArray target(4096, Qt::Uninitialized);
            const auto length
                = ::readlink(QFile::encodeName(entry.filePath()).constData(), target.data(), 4096);
            lines << name + QStringLiteral(" l ") + QString::fromUtf8(target.left(int(length)));
        } else if (entry.isDir()) {
            lines << name + QStringLiteral(" d");
        } else {
            QFile file(entry.filePath());
            file.open(QIODevice::ReadOnly);
            lines << name + QStringLiteral(" f ") + QString::fromUtf8(file.readAll());
        }
    }
    lines.sort();
    return lines;
}

} // namespace

class tst_ResultArchive : public QObject
{
    Q_OBJECT

private slots:
    void linksAreRecreatedInsideOnly_data();
    void linksAreRecreatedInsideOnly();
};

void tst_ResultArchive::linksAreRecreatedInsideOnly_data()
{
    QTest::addColumn<QList<ZipEntry>>("entries");
    // A link the folder holds before the unpacking, or none.
    QTest::addColumn<QByteArray>("earlierLink");
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("refusal");

    QTest::addRow("a versioned library's links")
        << QList<ZipEntry> { { QStringLiteral("lib/"), {}, 040755 },
               { QStringLiteral("lib/libz.so.1.2"), "ELF" },
               link(QStringLiteral("lib/libz.so.1"), "libz.so.1.2"),
               link(QStringLiteral("lib/libz.so"), "libz.so.1") }
        << QByteArray()
        << QStringList { QStringLiteral("lib d"), QStringLiteral("lib/libz.so l libz.so.1"),
               QStringLiteral("lib/libz.so.1 l libz.so.1.2"),
               QStringLiteral("lib/libz.so.1.2 f ELF") }
        << QString();
    QTest::addRow("a link to a folder, and one to the folder itself")
        << QList<ZipEntry> { { QStringLiteral("share/x/README"), "read me" },
               link(QStringLiteral("share/y"), "x"), link(QStringLiteral("share/top"), "..") }
        << QByteArray()
        << QStringList { QStringLiteral("share d"), QStringLiteral("share/top l .."),
               QStringLiteral("share/x d"), QStringLiteral("share/x/README f read me"),
               QStringLiteral("share/y l x") }
        << QString();
    QTest::addRow("an absolute link") << QList<ZipEntry> {
        { QStringLiteral("a"), "a" }, link(QStringLiteral("passwd"), "/etc/passwd")
    } << QByteArray() << QStringList() << QStringLiteral("leads out of");
    QTest::addRow("a relative link out")
        << QList<ZipEntry> { link(QStringLiteral("lib/up"), "../..") } << QByteArray()
        << QStringList() << QStringLiteral("leads out of");
    QTest::addRow("out through a link that comes later in the archive")
        << QList<ZipEntry> { link(QStringLiteral("sub/out"), "up/.."),
               link(QStringLiteral("sub/up"), "..") }
        << QByteArray() << QStringList()
        << QStringLiteral("link 'sub/out' to 'up/..', which leads out of");
    QTest::addRow("a file through an earlier link of the folder that leads out")
        << QList<ZipEntry> { { QStringLiteral("old/planted"), "x" } } << QByteArray("..")
        << QStringList() << QStringLiteral("entry named 'old/planted', which would leave");
}

// A result unpacks as a local install has it, and nothing of it lands outside
// the folder, however its links are laid out.
void tst_ResultArchive::linksAreRecreatedInsideOnly()
{
    QFETCH(QList<ZipEntry>, entries);
    QFETCH(QByteArray, earlierLink);
    QFETCH(QStringList, layout);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("result.zip"));
    QVERIFY(writeZip(archive, entries));
    const QString folder = dir.filePath(QStringLiteral("outer/result"));
    QVERIFY(QDir().mkpath(folder));
    if (!earlierLink.isEmpty())
        QCOMPARE(::symlink(earlierLink.constData(),
                     QFile::encodeName(folder + QStringLiteral("/old")).constData()),
            0);

    const QString error = unpackArchive(archive, folder);
    if (refusal.isEmpty()) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(layoutOf(folder), layout);
        return;
    }
    QVERIFY2(error.contains(refusal), qPrintable(error));
    QStringList untouched { QStringLiteral("result d") };
    if (!earlierLink.isEmpty())
        untouched << QStringLiteral("result/old l ..");
    QCOMPARE(layoutOf(dir.filePath(QStringLiteral("outer"))), untouched);
}

QTEST_GUILESS_MAIN(tst_ResultArchive)
#include "tst_resultarchive.moc"
