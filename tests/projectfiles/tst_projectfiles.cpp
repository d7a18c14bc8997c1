#include "projectfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class tst_ProjectFiles : public QObject
{
    Q_OBJECT

private slots:
    void stagingLinksInsteadOfCopying();
};

namespace {

struct stat statOf(const QString& path)
{
    struct stat info = {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

} // namespace

// A project with links is put together below the scratch folder by hard
// links to its files (a link as the file it points to): no second copy of
// the project's bytes, nothing read or written for it.
void tst_ProjectFiles::stagingLinksInsteadOfCopying()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("project"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/data")));
    QFile big(root + QStringLiteral("/data/big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly) && big.write(QByteArray(1 << 20, 'x')) == 1 << 20);
    big.close();
    QVERIFY(QFile::link(QStringLiteral("data/big.bin"), root + QStringLiteral("/linked.bin")));
    const ProjectFiles files = listProjectFiles(root, {}, dir.filePath(QStringLiteral("builds")));
    QCOMPARE(files.relativeFiles(),
        (QStringList { QStringLiteral("data/big.bin"), QStringLiteral("linked.bin") }));

    const QString stage = dir.filePath(QStringLiteral("stage/project"));
    QStringList staged;
    QString error;
    QVERIFY2(stageProject(files, stage, staged, error), qPrintable(error));
    QCOMPARE(staged,
        (QStringList {
            stage + QStringLiteral("/data/big.bin"), stage + QStringLiteral("/linked.bin") }));
    const struct stat source = statOf(big.fileName());
    for (const QString& file : staged) {
        const struct stat copy = statOf(file);
        QVERIFY2(S_ISREG(copy.st_mode), qPrintable(file));
        QVERIFY2(copy.st_dev == source.st_dev && copy.st_ino == source.st_ino, qPrintable(file));
    }
    QCOMPARE(statOf(big.fileName()).st_nlink, nlink_t(3));
}

QTEST_GUILESS_MAIN(tst_ProjectFiles)

#include "tst_projectfiles.moc"
