// A remote build's result is what a local install of the same source gives: the greeting
// project (a versioned shared library, a program linked to it and a pkg-config file) built
// by the real service, downloaded, unpacked with unzip and with the plug-in's unpacking,
// then used as a packager's install is.

#include "buildservice.h"
#include "resultarchive.h"
#include "testfiles.h"
#include "zipfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

const ServiceAccount alice { "alice", "alice's long password" };
constexpr int buildTimeoutMs = 180000;
constexpr int stepTimeoutMs = 120000;

struct Ran
{
    bool ok = false;
    QByteArray output;
};

Ran run(const QString& program, const QStringList& arguments,
    const QMap<QString, QString>& environment = {})
{
    QProcess process;
    auto variables = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.begin(); it != environment.end(); ++it)
        variables.insert(it.key(), it.value());
    process.setProcessEnvironment(variables);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(stepTimeoutMs);
    return { ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
        process.readAll() };
}

// Every entry below `root`, links not followed, as "path kind detail": a folder, a link
// with its target text, a file with its mode and the hash of its bytes.
QStringList treeOf(const QString& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const auto name = QDir(root).relativeFilePath(entry.filePath());
        if (entry.isSymLink()) {
            QByteArray target(4096, Qt::Uninitialized);
            const auto length
                = ::readlink(QFile::encodeName(entry.filePath()).constData(), target.data(), 4096);
            lines << name + " link " + QString::fromUtf8(target.left(int(length)));
        } else if (entry.isDir()) {
            lines << name + " folder";
        } else {
            QFile file(entry.filePath());
            file.open(QIODevice::ReadOnly);
            lines << name + QString(" file %1 ").arg(entry.isExecutable() ? "exec" : "data")
                    + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        }
    }
    lines.sort();
    return lines;
}

QByteArray projectArchive(const QString& folder)
{
    QList<ZipEntry> entries;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const auto path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        entries.append({ "/greeting/" + QDir(folder).relativeFilePath(path), file.readAll() });
    }
    return zipBytes(entries);
}

} // namespace

class TestZelBuilddResult : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resultIsTheLocalInstall_data();
    void resultIsTheLocalInstall();

private:
    QTemporaryDir dir_;
    QString archive_;
    QString localInstall_;
};

void TestZelBuilddResult::initTestCase()
{
    QVERIFY(dir_.isValid());
    BuildService service;
    QByteArray session;
    const auto error = service.startSignedIn({ alice }, {}, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Linked with its install RPATH at once, a program holds no trace of the length of the
    // build folder's path, which differs from here to the service; everything else is the
    // target's own.
    const auto queued = service.upload(session, projectArchive(ZEL_GREETING_PROJECT),
        "pSet[os]=linux&pSet[qt]=5.15&define=CMAKE_BUILD_WITH_INSTALL_RPATH=ON");
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    const auto result = service.waitForBuild(project, session, buildTimeoutMs).result();
    QVERIFY2(result["status"] == "finished", qPrintable(result["log"].toString()));
    QVERIFY2(!result["log"].toString().contains("warning"), qPrintable(result["log"].toString()));
    const auto download
        = service.send("GET", "/download?project=" + project + "&file=project-linux.zip", session);
    QCOMPARE(download.status, 200);
    archive_ = dir_.filePath("greeting-linux.zip");
    QVERIFY(writeFile(archive_, download.body));
    QCOMPARE(service.stop(), 0);

    // The same source, as a packager installs it here.
    const auto build = dir_.filePath("local-build");
    const auto stage = dir_.filePath("local-stage");
    for (const auto& step :
        { QStringList { "-S", ZEL_GREETING_PROJECT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
              "-DCMAKE_INSTALL_PREFIX=/usr/local", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON" },
            QStringList { "--build", build }, QStringList { "--install", build } }) {
        const auto ran = run("cmake", step, { { "DESTDIR", stage } });
        QVERIFY2(ran.ok, ran.output.constData());
    }
    localInstall_ = stage + "/usr/local";
}

void TestZelBuilddResult::resultIsTheLocalInstall_data()
{
    QTest::addColumn<bool>("withUnzip");

    QTest::newRow("unzip") << true;
    QTest::newRow("the plug-in's unpacking") << false;
}

void TestZelBuilddResult::resultIsTheLocalInstall()
{
    QFETCH(bool, withUnzip);
    const auto unpacked = dir_.filePath(withUnzip ? "unzipped" : "plugin");
    if (withUnzip) {
        const auto ran = run("unzip", { "-q", archive_, "-d", unpacked });
        QVERIFY2(ran.ok, ran.output.constData());
    } else {
        const auto error = unpackArchive(archive_, unpacked);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const auto tree = treeOf(unpacked);
    QVERIFY2(tree.contains("lib/libgreeting.so link libgreeting.so.1")
            && tree.contains("lib/libgreeting.so.1 link libgreeting.so.1.2.3"),
        qPrintable(tree.join('\n')));
    QCOMPARE(tree, treeOf(localInstall_));

    // A consumer finds the library through its package file, placed where it was unpacked.
    const auto consumer = dir_.filePath(withUnzip ? "consumer-unzipped" : "consumer-plugin");
    QVERIFY(writeFile(consumer + ".c",
        "#include <greeting.h>\n#include <stdio.h>\n"
        "int main(void) { printf(\"consumer: %s\\n\", greeting()); return 0; }\n"));
    const auto flags = run("pkg-config", { "--define-prefix", "--cflags", "--libs", "greeting" },
        { { "PKG_CONFIG_PATH", unpacked + "/lib/pkgconfig" } });
    QVERIFY2(flags.ok, flags.output.constData());
    const auto compiled = run("cc",
        QStringList { consumer + ".c", "-o", consumer }
            + QString::fromUtf8(flags.output)
                  .split(QRegularExpression("\\s+"), Qt::SkipEmptyParts));
    QVERIFY2(compiled.ok, compiled.output.constData());
    const QMap<QString, QString> libraries { { "LD_LIBRARY_PATH", unpacked + "/lib" } };
    QCOMPARE(run(consumer, {}, libraries).output,
        QByteArray("consumer: hello from a versioned library\n"));
    QCOMPARE(run(unpacked + "/bin/greet", {}, libraries).output,
        QByteArray("greet: hello from a versioned library\n"));
}

QTEST_GUILESS_MAIN(TestZelBuilddResult)
#include "tst_zel_buildd_result.moc"
