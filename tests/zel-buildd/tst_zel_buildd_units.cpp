// Unit tests of the zel-buildd pieces that need no running server.

#include "archive/archive.h"
#include "auth/authstore.h"
#include "auth/cookies.h"
#include "store/project.h"
#include "build/slurmrunner.h"
#include "build/targets.h"
#include "store/uploadledger.h"
#include "auth/users.h"

#include "zipfixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelbuildd;

namespace {

// Checks the parts of the service one at a time, in memory or on files in a temporary folder. Many
// tests come in pairs: a _data slot fills a table, and its partner fetches each row by column name
// and type, so both must change together. Tests of tickets, sessions and sign-in delays pass in a
// clock that reads a local variable and move time by changing it, without sleeping. Archive tests
// write real zip files and then use filesBelow, which lists a folder's files sorted and with
// hidden ones, to see exactly what was left on disk.
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    // QDirIterator promises no order, and the tests compare whole lists.
    files.sort();
    return files;
}

// Makes what `layout` lists below `folder`, one "kind:path:argument" line each: d a folder,
// f a file holding the argument, l a link to the argument, p a FIFO.
bool makeLayout(const QByteArray& folder, const QByteArrayList& layout)
{
    for (const auto& line : layout) {
        const auto kind = line.left(1);
        const auto rest = line.mid(2);
        const int colon = rest.indexOf(':');
        const auto path = folder + '/' + rest.left(colon);
        const auto argument = rest.mid(colon + 1);
        const auto parent = path.left(path.lastIndexOf('/'));
        if (!QDir().mkpath(QFile::decodeName(parent)))
            return false;
        bool made = false;
        if (kind == "d")
            made = ::mkdir(path.constData(), 0755) == 0;
        else if (kind == "l")
            made = ::symlink(argument.constData(), path.constData()) == 0;
        else if (kind == "p")
            made = ::mkfifo(path.constData(), 0644) == 0;
        else if (kind == "f") {
            const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            made = descriptor >= 0
                && ::write(descriptor, argument.constData(), static_cast<size_t>(argument.size()))
                    == argument.size();
            if (descriptor >= 0)
                ::close(descriptor);
        }
        if (!made)
            return false;
    }
    return true;
}

// An archive's entries as "name kind" lines, a link's with its target and a file's with
// its data.
QStringList entrySummary(const QList<ZipEntry>& entries)
{
    QStringList lines;
    for (const auto& entry : entries) {
        const auto type = entry.unixMode & 0170000;
        if (type == 0040000)
            lines << entry.name + " d";
        else if (type == 0120000)
            lines << entry.name + " l " + QString::fromUtf8(entry.data);
        else if (type == 0100000)
            lines << entry.name + " f " + QString::fromUtf8(entry.data);
        else
            lines << entry.name + " ?";
    }
    return lines;
}

} // namespace

// addColumn and QFETCH need the type registered before a list of entries can be a column, as in
// unpackLimits_data.
Q_DECLARE_METATYPE(QList<ZipEntry>)

class TestZelBuilddUnits : public QObject
{
    Q_OBJECT

private slots:
    void slurmJobStates_data();
    void slurmJobStates();
    void cookieValues_data();
    void cookieValues();
    void entryNameMapping_data();
    void entryNameMapping();
    void unpackLimits_data();
    void unpackLimits();
    void overlappingEntriesAreRefused();
    void packedFilesUnpackWithPermissions();
    void stageIsPackedAsInstalled_data();
    void stageIsPackedAsInstalled();
    void packingIsBounded_data();
    void packingIsBounded();
    void userLineVerifiesOnlyItsPassword();
    void malformedUsersFileIsRejected_data();
    void malformedUsersFileIsRejected();
    void loginTicketRules_data();
    void loginTicketRules();
    void ssoTicketIsSingleUse();
    void sessionExpiresWhenIdle();
    void loginFormsPerAddressAreCapped();
    void sessionsPerUserAreCapped();
    void failedSignInsBackOff();
    void propertiesKeepConfigurationOrder();
    void badTargetsAreRejected_data();
    void badTargetsAreRejected();
    void placeholdersExpandOnce();
    void logKeepsNewestPart();
    void heldRoomCountsOnTheQuotaButIsNoUpload();
};

void TestZelBuilddUnits::cookieValues_data()
{
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("plain") << QStringList { "ZELSESSION=abc" } << QStringList { "abc" };
    // A client may send back the whole Set-Cookie text. Path is then just one more pair with
    // another name.
    QTest::newRow("echoed set-cookie")
        << QStringList { "ZELSESSION=abc; Path=/" } << QStringList { "abc" };
    // Blanks around the name and around the value do not belong to either.
    QTest::newRow("among others, blanks")
        << QStringList { "a=1;  ZELSESSION = abc ;b=2" } << QStringList { "abc" };
    // Each match is returned, in the order sent. A browser may hold an old cookie beside the new
    // one, and taking only the first would pick the stale one here.
    QTest::newRow("several headers")
        << QStringList { "ZELSESSION=old", "x=y; ZELSESSION=new" } << QStringList { "old", "new" };
    // The name must match as a whole; neither a longer start nor a longer end will do.
    QTest::newRow("prefix of another name")
        << QStringList { "XZELSESSION=abc; ZELSESSIONX=def" } << QStringList {};
    // A cookie without a value counts as no cookie, so callers get no empty strings to look up.
    QTest::newRow("empty value") << QStringList { "ZELSESSION=" } << QStringList {};
    QTest::newRow("no pairs") << QStringList { ";;ZELSESSION" } << QStringList {};
}

void TestZelBuilddUnits::cookieValues()
{
    QFETCH(QStringList, headers);
    QFETCH(QStringList, expected);
    std::vector<std::string> raw;
    for (const auto& header : headers)
        raw.push_back(header.toStdString());
    QStringList found;
    // The qualifier is needed: inside this class the plain name finds the test slot of the same
    // name, which hides the free function.
    for (const auto& value : zelbuildd::cookieValues(raw, "ZELSESSION"))
        found.append(QString::fromStdString(value));
    QCOMPARE(found, expected);
}

void TestZelBuilddUnits::entryNameMapping_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("mapped");
    // A row has either mapped names or a refusal. An empty refusal means that the mapping must
    // succeed.
    QTest::addColumn<QString>("refusal");

    QTest::newRow("absolute paths lose their common folder")
        << QStringList { "/home/u/proj/CMakeLists.txt", "/home/u/proj/src/main.cpp" }
        << QStringList { "CMakeLists.txt", "src/main.cpp" } << QString();
    // The common part is counted in whole folders. As text both names start with "/p/app", but
    // only "/p" is a folder of both, so app and apple stay.
    QTest::newRow("common folder ends at a partial name")
        << QStringList { "/p/app/a.txt", "/p/apple/b.txt" }
        << QStringList { "app/a.txt", "apple/b.txt" } << QString();
    // The last component is never part of the common folder; otherwise a single file would be left
    // without a name.
    QTest::newRow("single file keeps its name") << QStringList { "/home/u/CMakeLists.txt" }
                                                << QStringList { "CMakeLists.txt" } << QString();
    // "C:" is handled like any other leading folder and "." is dropped. Both names then share
    // C:/w/p, which goes.
    QTest::newRow("drive letter and dot components")
        << QStringList { "C:/w/./p/CMakeLists.txt", "C:/w/p/x/y.h" }
        << QStringList { "CMakeLists.txt", "x/y.h" } << QString();
    // The first name has no folder, so there is nothing in common to remove. The double slash
    // becomes one.
    QTest::newRow("relative names") << QStringList { "CMakeLists.txt", "src//a.cpp" }
                                    << QStringList { "CMakeLists.txt", "src/a.cpp" } << QString();
    // Refused although p/../x would still end up inside the project: any ".." is turned down, not
    // only one that leads outside.
    QTest::newRow("dot-dot") << QStringList { "p/CMakeLists.txt", "p/../x" } << QStringList()
                             << "\"..\"";
    QTest::newRow("absolute dot-dot")
        << QStringList { "/p/../../etc/passwd" } << QStringList() << "\"..\"";
    // On some systems a backslash separates folders, so such a name could mean a different path
    // from the one that was checked.
    QTest::newRow("backslash") << QStringList { "p\\..\\x" } << QStringList() << "backslash";
    // The NUL is added as a QChar because a C string literal would end at it.
    QTest::newRow("NUL") << QStringList { QString("p/a") + QChar(0) + "b" } << QStringList()
                         << "NUL";
    // "/" has no component left after the mapping and could not name a file.
    QTest::newRow("empty after mapping") << QStringList { "p/a", "/" } << QStringList() << "empty";
}

void TestZelBuilddUnits::entryNameMapping()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, mapped);
    QFETCH(QString, refusal);
    QString reason;
    const auto result = mapEntryNames(names, &reason);
    // Checks both directions: a row without a refusal must give names, a row with one must give
    // none.
    QCOMPARE(result.has_value(), refusal.isEmpty());
    if (result)
        QCOMPARE(*result, mapped);
    else
        QVERIFY2(reason.contains(refusal), qPrintable(reason));
}

void TestZelBuilddUnits::unpackLimits_data()
{
    QTest::addColumn<int>("maxEntries");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QList<ZipEntry>>("entries");
    QTest::addColumn<QString>("refusal");

    // Three entries of one byte each. The first row allows exactly 3 entries, the second 2, so the
    // limit itself is still allowed and one more is not.
    const QList<ZipEntry> three { { "p/CMakeLists.txt", "x" }, { "p/a", "a" }, { "p/b", "b" } };
    // 300 KiB of one letter shrink to far less than the 200 KiB allowed. The row is refused only
    // if the limit counts the inflated bytes, not the size of the zip.
    const QList<ZipEntry> big { { "p/CMakeLists.txt", QByteArray(300 * 1024, 'z') } };
    QTest::newRow("within limits") << 3 << qint64(10) << three << QString();
    QTest::newRow("too many entries") << 2 << qint64(1000) << three << "too many entries";
    QTest::newRow("inflated size over limit")
        << 10 << qint64(200 * 1024) << big << "more than the size limit";
    // 0120777 marks the entry as a symbolic link whose data is the target. Unpacked as a link, it
    // would let the project reach files outside its folder.
    QTest::newRow("symbolic link")
        << 10 << qint64(1000)
        << QList<ZipEntry> { { "p/CMakeLists.txt", "x" }, { "p/l", "/etc/passwd", 0120777 } }
        << "symbolic link";
    // 0020644 is the mode of a character device; of the special types only the link has a message
    // of its own here.
    QTest::newRow("device node") << 10 << qint64(1000)
                                 << QList<ZipEntry> { { "p/CMakeLists.txt", "x" },
                                        { "p/dev", "", 0020644 } }
                                 << "regular files";
    // The fourth value is the password the entry is encrypted with.
    QTest::newRow("encrypted entry")
        << 10 << qint64(1000)
        << QList<ZipEntry> { { "p/CMakeLists.txt", "x" }, { "p/secret", "s", 0100644, "pw" } }
        << "encrypted";
    // Without the refusal it would depend on the order of unpacking which of the two contents the
    // project ends up with.
    QTest::newRow("duplicate entry")
        << 10 << qint64(1000)
        << QList<ZipEntry> { { "p/CMakeLists.txt", "x" }, { "p/CMakeLists.txt", "y" } }
        << "clashes";
    // "p/" and 4095 letters are 4097 bytes, one more than allowed.
    QTest::newRow("name over the length limit")
        << 10 << qint64(1000)
        << QList<ZipEntry> { { "p/CMakeLists.txt", "x" }, { "p/" + QString(4095, 'n'), "y" } }
        << "longer than 4096 bytes";
    QList<ZipEntry> longNames { { "p/CMakeLists.txt", "x" } };
    // 5001 entries stay below the 10000 allowed, each name is about 4006 bytes and so short
    // enough, and the contents add up to one byte. Only the directory is too big: its names alone
    // take about 20 MB.
    for (int i = 0; i < 5000; ++i)
        longNames.append({ "p/" + QString::number(i) + QString(4000, 'n'), "" });
    QTest::newRow("directory over the size limit")
        << 10000 << qint64(1000) << longNames << "directory is larger than the limit";
}

void TestZelBuilddUnits::unpackLimits()
{
    QFETCH(int, maxEntries);
    QFETCH(qint64, maxBytes);
    QFETCH(QList<ZipEntry>, entries);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const auto zipPath = dir.filePath("upload.zip");
    QVERIFY(writeZip(zipPath, entries));
    const auto projectDir = dir.filePath("project");

    UnpackLimits limits;
    limits.maxEntries = maxEntries;
    limits.maxTotalBytes = maxBytes;
    const auto result = unpackProjectArchive(zipPath, projectDir, limits);
    QCOMPARE(result.unpacked, refusal.isEmpty());
    // For the row within limits the refusal is empty and contained in any text, so that row is
    // really decided by the list of files that follows.
    QVERIFY2(result.refusal.contains(refusal), qPrintable(result.refusal));
    // The folder "p" is common to the three names and gone after the mapping. In the other rows
    // not even the project folder may be left behind.
    if (refusal.isEmpty())
        QCOMPARE(filesBelow(projectDir), QStringList({ "CMakeLists.txt", "a", "b" }));
    else
        QVERIFY(!QFileInfo::exists(projectDir));
}

void TestZelBuilddUnits::overlappingEntriesAreRefused()
{
    QTemporaryDir dir;
    const auto zipPath = dir.filePath("bomb.zip");
    QFile bomb(zipPath);
    QVERIFY(bomb.open(QIODevice::WriteOnly));
    // Entries that share the same compressed bytes let a small file claim many times its size. The
    // reason must name the overlap itself, so it may not be reached by way of a size limit.
    bomb.write(overlappingZip({ "p/CMakeLists.txt", QByteArray(1024 * 1024, 'z') }, 20));
    bomb.close();
    const auto result = unpackProjectArchive(zipPath, dir.filePath("project"));
    QVERIFY(!result.unpacked);
    QVERIFY2(result.refusal.contains("entries overlap"), qPrintable(result.refusal));
    QVERIFY(!QFileInfo::exists(dir.filePath("project")));
}

void TestZelBuilddUnits::packedFilesUnpackWithPermissions()
{
    QTemporaryDir dir;
    const auto stage = dir.filePath("stage");
    QVERIFY(QDir().mkpath(stage + "/bin"));
    QFile program(stage + "/bin/tool");
    QVERIFY(program.open(QIODevice::WriteOnly));
    program.write("#!/bin/sh\n");
    program.close();
    // Adds the owner's right to execute to what the file already had; notes.txt keeps its plain
    // permissions for comparison.
    QVERIFY(program.setPermissions(program.permissions() | QFile::ExeOwner));
    // Lies beside bin and not in it, so the two names have no common folder. With bin/tool alone,
    // unpacking would drop "bin" and give just "tool".
    QFile data(stage + "/notes.txt");
    QVERIFY(data.open(QIODevice::WriteOnly));
    data.write("notes");
    data.close();

    QString error;
    QVERIFY2(packFolder(stage, dir.filePath("out.zip"), {}, &error), qPrintable(error));
    const auto unpacked = dir.filePath("unpacked");
    // Reads the result with the same function that takes uploads, so names and permissions go
    // through both directions.
    QVERIFY(unpackProjectArchive(dir.filePath("out.zip"), unpacked).unpacked);

    QCOMPARE(filesBelow(unpacked), QStringList({ "bin/tool", "notes.txt" }));
    QVERIFY(QFileInfo(unpacked + "/bin/tool").isExecutable());
    QVERIFY(!QFileInfo(unpacked + "/notes.txt").isExecutable());
}

void TestZelBuilddUnits::stageIsPackedAsInstalled_data()
{
    QTest::addColumn<QByteArrayList>("layout");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("a versioned library's links stay links")
        << QByteArrayList { "f:lib/libz.so.1.2:ELF", "l:lib/libz.so.1:libz.so.1.2",
               "l:lib/libz.so:libz.so.1" }
        << QStringList { "lib/ d", "lib/libz.so l libz.so.1", "lib/libz.so.1 l libz.so.1.2",
               "lib/libz.so.1.2 f ELF" }
        << QString();
    QTest::newRow("a link to a folder inside stays a link, its files once")
        << QByteArrayList { "f:share/doc/x/README:read me", "l:share/doc/y:x", "d:share/empty:" }
        << QStringList { "share/ d", "share/doc/ d", "share/doc/x/ d",
               "share/doc/x/README f read me", "share/doc/y l x", "share/empty/ d" }
        << QString();
    QTest::newRow("a link to the folder itself and a dangling link are kept")
        << QByteArrayList { "l:sub/up:..", "l:gone:missing.so" }
        << QStringList { "gone l missing.so", "sub/ d", "sub/up l .." } << QString();
    QTest::newRow("a link to a FIFO fails at once") << QByteArrayList { "p:d/fifo:",
        "l:link:d/fifo" } << QStringList() << "the installed files hold d/fifo, which is a FIFO";
    QTest::newRow("a relative link out")
        << QByteArrayList { "l:lib/escape:../../outside" } << QStringList()
        << "a link that leads out of them: lib/escape";
    QTest::newRow("a link out through another link") << QByteArrayList { "l:sub/up:..",
        "l:sub/out:up/.." } << QStringList() << "a link that leads out of them: sub/out";
    QTest::newRow("an absolute link") << QByteArrayList { "l:passwd:/etc/passwd" } << QStringList()
                                      << "a link that leads out of them: passwd";
    QTest::newRow("a name that is not UTF-8")
        << QByteArrayList { "f:ok:x", "f:lib/\xff\x01.so:x" } << QStringList()
        << "cannot carry (it is not UTF-8): lib/\\xff\\x01.so";
}

// What a local install leaves is what the archive gives back: links as links with their own
// target text, folders (empty ones too), and a clear failure for what cannot travel.
void TestZelBuilddUnits::stageIsPackedAsInstalled()
{
    QFETCH(QByteArrayList, layout);
    QFETCH(QStringList, entries);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const auto stage = dir.filePath("stage");
    QVERIFY(QDir().mkpath(stage));
    QVERIFY(makeLayout(QFile::encodeName(stage), layout));
    const auto zipPath = dir.filePath("out.zip");
    QString error;
    const bool packed = packFolder(stage, zipPath, {}, &error);
    QVERIFY2(packed == refusal.isEmpty(), qPrintable(error));
    if (!packed) {
        QVERIFY2(error.contains(refusal), qPrintable(error));
        QVERIFY(!QFileInfo::exists(zipPath));
        return;
    }
    QFile zip(zipPath);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(entrySummary(zipEntries(zip.readAll())), entries);
}

void TestZelBuilddUnits::packingIsBounded_data()
{
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<qint64>("maxFiles");
    // How many times packing may go on before it is asked to stop; -1 for never.
    QTest::addColumn<int>("stopAfter");
    QTest::addColumn<QString>("refusal");

    constexpr qint64 mebibyte = 1024 * 1024;
    // Two files of 32 MiB have a length of 64 MiB and exceed 16, though they hardly use any disk.
    // Counting used blocks would let them through.
    QTest::newRow("sparse files count at their length")
        << 16 * mebibyte << qint64(100) << -1 << "larger than 16 MiB";
    // The stage holds three files. The size limit of 1024 MiB is far above their 64 MiB, so only
    // the count can refuse them.
    QTest::newRow("more files than allowed")
        << 1024 * mebibyte << qint64(2) << -1 << "more than 2 files";
    // The first 20 questions are answered with no and the 21st with yes. With just three files,
    // packing gets that far only if it also asks while it is inside a file.
    QTest::newRow("a stop while packing") << 1024 * mebibyte << qint64(100) << 20
                                          << "packing was stopped";
    // The very first question is answered with yes, so packing must ask before it is done even
    // once.
    QTest::newRow("a stop before packing") << 1024 * mebibyte << qint64(100) << 0
                                           << "packing was stopped";
}

void TestZelBuilddUnits::packingIsBounded()
{
    QFETCH(qint64, maxBytes);
    QFETCH(qint64, maxFiles);
    QFETCH(int, stopAfter);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const auto stage = dir.filePath("stage");
    QVERIFY(QDir().mkpath(stage));
    // Two files of 32 MiB that take no disk, and a small one.
    for (const auto& name : { "a", "b" }) {
        QFile sparse(stage + '/' + name);
        // resize() extends the file without writing data, so file systems that support it store a
        // hole.
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(32 * 1024 * 1024));
    }
    QVERIFY(writeZip(stage + "/c.zip", { { "c", "c" } }));

    PackLimits limits;
    limits.maxBytes = maxBytes;
    limits.maxFiles = maxFiles;
    int asked = 0;
    // With -1 the first half is false and nothing is counted. Otherwise `asked` goes up after the
    // comparison: for 0 the first call gives 0 >= 0 and stops.
    limits.stopRequested = [&] { return stopAfter >= 0 && asked++ >= stopAfter; };
    QString error;
    QVERIFY(!packFolder(stage, dir.filePath("out.zip"), limits, &error));
    QVERIFY2(error.contains(refusal), qPrintable(error));
    // A refused or stopped packing must not leave a partial zip that could be taken for a result.
    QVERIFY(!QFileInfo::exists(dir.filePath("out.zip")));
}

void TestZelBuilddUnits::userLineVerifiesOnlyItsPassword()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("users"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    // The password holds a colon, which is also the separator of the line. That does no harm, as
    // the line carries only hex digits derived from it.
    const auto line = makeUserLine("alice", "pa:ss w0rd", 100000);
    // Four fields: the name, the iterations, then 32 and 64 hex digits, which are 16 and 32 bytes.
    QVERIFY(QString::fromStdString(line).contains(
        QRegularExpression("^alice:100000:[0-9a-f]{32}:[0-9a-f]{64}$")));
    // The loader has to skip the comment and the empty line: size() must be 2 for the two user
    // lines.
    file.write("# people\n\n" + QByteArray::fromStdString(line) + '\n');
    file.write(QByteArray::fromStdString(makeUserLine("bob", "other", 100000)) + '\n');
    file.close();

    UserTable users;
    std::string error;
    QVERIFY(users.load(file.fileName().toStdString(), &error));
    QCOMPARE(users.size(), size_t(2));
    QVERIFY(users.verify("alice", "pa:ss w0rd"));
    // The blank at the end counts; passwords are compared without trimming.
    QVERIFY(!users.verify("alice", "pa:ss w0rd "));
    // This is bob's password, so a password is good only for the user on its own line.
    QVERIFY(!users.verify("alice", "other"));
    QVERIFY(!users.verify("carol", "pa:ss w0rd"));
}

void TestZelBuilddUnits::malformedUsersFileIsRejected_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");

    const QByteArray good = QByteArray::fromStdString(makeUserLine("alice", "pw", 100000));
    QTest::newRow("no users") << QByteArray("# nobody\n") << "no user";
    QTest::newRow("missing field") << QByteArray("alice:1000:00ff\n") << "line 1";
    // The last field has its full 64 digits, so that "zz" is not the only field a reader has to
    // suspect by length.
    QTest::newRow("bad hex") << QByteArray("alice:1000:zz:" + QByteArray(64, '0') + "\n")
                             << "line 1";
    QTest::newRow("short hash") << QByteArray("alice:1000:00ff:00ff\n") << "line 1";
    QTest::newRow("zero iterations")
        << QByteArray("alice:0:00ff:" + QByteArray(64, '0') + "\n") << "line 1";
    // Each of the two lines is valid by itself. The error therefore belongs to the second, where
    // the name comes up again.
    QTest::newRow("duplicate user") << QByteArray(good + "\n" + good + "\n") << "line 2";
    // One below the minimum. userLineVerifiesOnlyItsPassword loads lines with exactly 100000, so
    // the minimum itself is allowed.
    QTest::newRow("too few iterations") << QByteArray::fromStdString(
        makeUserLine("alice", "pw", 99999)) << "line 1 uses fewer than the minimum of 100 thousand";
}

void TestZelBuilddUnits::malformedUsersFileIsRejected()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QFile file(dir.filePath("users"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    file.write(content);
    file.close();
    UserTable users;
    std::string message;
    QVERIFY(!users.load(file.fileName().toStdString(), &message));
    QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
    // The message may not quote the hash field, which is all zeros in some rows. It also means
    // that a message may not write 100000 in digits, as that holds "0000" too; the expected text
    // says "100 thousand".
    QVERIFY(!QString::fromStdString(message).contains("0000"));
}

void TestZelBuilddUnits::loginTicketRules_data()
{
    QTest::addColumn<bool>("sameCookie");
    QTest::addColumn<int>("minutesLater");
    QTest::addColumn<int>("earlierRedeems");
    QTest::addColumn<bool>("accepted");

    // The base case. Each row after it changes a single condition, so a failure points to one
    // rule.
    QTest::newRow("fresh, own cookie") << true << 0 << 0 << true;
    QTest::newRow("another portal cookie") << false << 0 << 0 << false;
    QTest::newRow("expired") << true << 6 << 0 << false;
    QTest::newRow("second use") << true << 0 << 1 << false;
}

void TestZelBuilddUnits::loginTicketRules()
{
    QFETCH(bool, sameCookie);
    QFETCH(int, minutesLater);
    QFETCH(int, earlierRedeems);
    QFETCH(bool, accepted);
    // The store's clock reads this variable by reference, so it has to be declared before the
    // store and live as long.
    auto now = AuthStore::Clock::now();
    AuthStore store([&now] { return now; });
    // Called without earlier cookies, so the store makes up a new portal cookie and ties the
    // ticket to it.
    const auto form = store.openLoginForm({});
    QVERIFY(
        QString::fromStdString(form.loginTicket).contains(QRegularExpression("^LT-[0-9a-f]{32}$")));
    for (int i = 0; i < earlierRedeems; ++i)
        QVERIFY(store.redeemLoginTicket(form.loginTicket, { form.portalCookie }));
    now += std::chrono::minutes(minutesLater);
    // Opening a second form without cookies gives a portal cookie that is real but belongs to
    // another form, which is a harder case than a made-up value.
    const auto cookie = sameCookie ? form.portalCookie : store.openLoginForm({}).portalCookie;
    // The right cookie is second in the list: it is enough if any of the cookies sent fits the
    // ticket.
    QCOMPARE(store.redeemLoginTicket(form.loginTicket, { "stale", cookie }), accepted);
}

void TestZelBuilddUnits::ssoTicketIsSingleUse()
{
    AuthStore store;
    const auto ticket = store.issueSsoTicket("alice");
    // Tickets that are not known are passed over, and the first good one gives the user. Redeeming
    // it uses it up, so the same ticket fails on the next line.
    QCOMPARE(store.redeemSsoTicket({ "bogus", ticket }).value_or(""), std::string("alice"));
    QVERIFY(!store.redeemSsoTicket({ ticket }));
}

void TestZelBuilddUnits::sessionExpiresWhenIdle()
{
    auto now = AuthStore::Clock::now();
    AuthStore store([&now] { return now; });
    const auto session = store.openSession("alice");
    // One minute before the limit the session is valid, and this look-up starts its idle time
    // afresh. The next one comes almost two lifetimes after the opening and still passes. After
    // that exactly one lifetime goes by unused, and reaching the limit already ends the session.
    now += AuthStore::sessionIdleLifetime - std::chrono::minutes(1);
    QVERIFY(store.sessionUser({ session }));
    now += AuthStore::sessionIdleLifetime - std::chrono::minutes(1);
    QVERIFY2(store.sessionUser({ session }), "use keeps a session alive");
    now += AuthStore::sessionIdleLifetime;
    QVERIFY(!store.sessionUser({ session }));
}

void TestZelBuilddUnits::loginFormsPerAddressAreCapped()
{
    AuthStore store;
    const auto first = store.openLoginForm({}, "192.0.2.1");
    const auto other = store.openLoginForm({}, "192.0.2.2");
    std::vector<AuthStore::LoginForm> flood;
    // Three times the cap makes sure that the first form is pushed out, whatever value
    // formsPerAddress has.
    for (size_t i = 0; i < 3 * AuthStore::formsPerAddress; ++i)
        flood.push_back(store.openLoginForm({}, "192.0.2.1"));
    QVERIFY2(!store.redeemLoginTicket(first.loginTicket, { first.portalCookie }),
        "the oldest form of a flooding address goes first");
    // The newest form still works, so an address over its cap loses old forms but can go on
    // signing in.
    QVERIFY(store.redeemLoginTicket(flood.back().loginTicket, { flood.back().portalCookie }));
    QVERIFY2(store.redeemLoginTicket(other.loginTicket, { other.portalCookie }),
        "another address keeps its form");
}

void TestZelBuilddUnits::sessionsPerUserAreCapped()
{
    AuthStore store;
    const auto first = store.openSession("alice");
    const auto bobs = store.openSession("bob");
    std::string last;
    // With `first`, alice opens one session more than the cap, so just the oldest has to go. bob's
    // session was opened before these and stays, as the cap is counted for each user.
    for (size_t i = 0; i < AuthStore::sessionsPerUser; ++i)
        last = store.openSession("alice");
    QVERIFY(!store.sessionUser({ first }));
    QCOMPARE(store.sessionUser({ last }).value_or(""), std::string("alice"));
    QCOMPARE(store.sessionUser({ bobs }).value_or(""), std::string("bob"));
}

void TestZelBuilddUnits::failedSignInsBackOff()
{
    auto now = SignInGuard::Clock::now();
    SignInGuard guard([&now] { return now; });
    // The free failures bring no wait. The check after the loop shows that this still holds when
    // all of them are used up; only the next failure costs a second.
    for (int i = 0; i < SignInGuard::freeFailures; ++i) {
        QCOMPARE(guard.waitBeforeTrying("alice", "a").count(), 0);
        guard.recordFailure("alice", "a");
    }
    QCOMPARE(guard.waitBeforeTrying("alice", "a").count(), 0);
    guard.recordFailure("alice", "a");
    QCOMPARE(guard.waitBeforeTrying("alice", "a").count(), 1);
    // The user from another place is not held back, so failures at "a" cannot lock alice out
    // elsewhere.
    QCOMPARE(guard.waitBeforeTrying("alice", "b").count(), 0);
    // Another user from the same place does wait: failures there add up across names, so trying
    // many names brings no advantage.
    QCOMPARE(guard.waitBeforeTrying("bob", "a").count(), 1);
    QCOMPARE(guard.waitBeforeTrying("bob", "b").count(), 0);
    now += std::chrono::seconds(1);
    guard.recordFailure("alice", "a");
    // A further failure after the wait is over makes the next wait longer, 2 seconds after 1.
    // Sitting out a wait does not clear the count.
    QCOMPARE(guard.waitBeforeTrying("alice", "a").count(), 2);
    for (int i = 0; i < 20; ++i)
        guard.recordFailure("alice", "a");
    // However many failures follow, the wait stops growing at longestWait.
    QCOMPARE(guard.waitBeforeTrying("alice", "a"), SignInGuard::longestWait);
    guard.recordSuccess("alice", "a");
    QCOMPARE(guard.waitBeforeTrying("alice", "a").count(), 0);
}

void TestZelBuilddUnits::propertiesKeepConfigurationOrder()
{
    QString error;
    // The entries are out of alphabetical order on purpose of the comparison below: zeta before
    // alpha and 6.2 before 5.15. The title with quotes tests the escaping.
    const auto table = TargetTable::fromJson(R"({"targets":[
        {"os":"zeta","title":"Zeta \"Z\"","qt":["6.2","5.15"],"configure":["c"],"build":["b"],"install":["i"]},
        {"os":"alpha","title":"Alpha","qt":["5.15"],"configure":["c"],"build":["b"],"install":["i"]}]})",
        &error);
    QVERIFY2(table, qPrintable(error));
    // Compared byte for byte, because the order is what counts. QJsonObject sorts its keys and
    // would put alpha first, so parsing both sides would hide a wrong order.
    QCOMPARE(table->propertiesJson(),
        QByteArray(
            R"({"titles":{"os":{"zeta":"Zeta \"Z\"","alpha":"Alpha"}},)"
            R"("map":{"os":{"zeta":{"qt":{"6.2":{},"5.15":{}}},"alpha":{"qt":{"5.15":{}}}}}})"));
    // Parsing the text shows that it is valid JSON with the escaped quotes in it.
    QVERIFY(!QJsonDocument::fromJson(table->propertiesJson()).isNull());
    QVERIFY(table->find("zeta", "5.15"));
    // The version must be one listed for that os; there is no nearest match.
    QVERIFY(!table->find("zeta", "5.12"));
    // The raw string uses the delimiter j because its text contains )" after x86_64, which would
    // end a plain one.
    QCOMPARE(TargetTable::builtIn().propertiesJson(),
        QByteArray(
            R"j({"titles":{"os":{"linux":"Linux (x86_64)"}},"map":{"os":{"linux":{"qt":{"5.15":{}}}}}})j"));
}

void TestZelBuilddUnits::badTargetsAreRejected_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    QTest::newRow("not json") << QByteArray("{") << "not JSON";
    QTest::newRow("no targets") << QByteArray(R"({"targets":[]})") << "no \"targets\"";
    QTest::newRow("no os") << QByteArray(R"({"targets":[{"qt":["5.15"]}]})") << "no \"os\"";
    QTest::newRow("empty build") << QByteArray(
        R"({"targets":[{"os":"l","qt":["5"],"configure":["c"],"build":[],"install":["i"]}]})")
                                 << "\"build\"";
    QTest::newRow("twice") << QByteArray(
        R"({"targets":[{"os":"l","qt":["5"],"configure":["c"],"build":["b"],"install":["i"]},)"
        R"({"os":"l","qt":["5"],"configure":["c"],"build":["b"],"install":["i"]}]})")
                           << "twice";
    QTest::newRow("result outside the stage")
        << QByteArray(R"({"targets":[{"os":"l","qt":["5"],"configure":["c"],"build":["b"],)"
                      R"("install":["i"],"result":"/etc"}]})")
        << "\"result\" as a folder starting with {stage}";
}

void TestZelBuilddUnits::badTargetsAreRejected()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QString message;
    QVERIFY(!TargetTable::fromJson(json, &message));
    QVERIFY2(message.contains(error), qPrintable(message));
}

void TestZelBuilddUnits::placeholdersExpandOnce()
{
    // The value of src itself contains "{build}". It must come out as it is: expanding in a single
    // pass keeps a folder's name from being read as a placeholder.
    const QMap<QString, QString> values { { "src", "/w/{build}" }, { "build", "/w/b" } };
    // Unknown names and a lone brace pass through unchanged, and a placeholder may also stand
    // inside an argument, as in "-B{build}".
    QCOMPARE(expandPlaceholders({ "-S", "{src}", "-B{build}", "{unknown}", "{" }, values),
        QStringList({ "-S", "/w/{build}", "-B/w/b", "{unknown}", "{" }));
}

void TestZelBuilddUnits::logKeepsNewestPart()
{
    BoundedLog log;
    // Writes about 554 KB in lines of 108 to 111 bytes, so that old lines have to be dropped along
    // the way.
    for (int i = 0; i < 5000; ++i)
        log.append("line " + QByteArray::number(i) + " " + QByteArray(100, 'x') + "\n");
    QVERIFY(log.text().size() <= BoundedLog::capacity);
    // Dropping may free a little more than needed, but less than 4096 bytes in the end, so the log
    // does not lose large parts at once.
    QVERIFY(log.text().size() > BoundedLog::capacity - 4096);
    // The cut falls between lines; the oldest line kept is a whole one.
    QVERIFY(log.text().startsWith("line "));
    QVERIFY(log.text().endsWith("line 4999 " + QByteArray(100, 'x') + "\n"));
}

void TestZelBuilddUnits::slurmJobStates_data()
{
    QTest::addColumn<QByteArray>("line");
    // Chooses the parser: true for a line of sacct, false for one of scontrol.
    QTest::addColumn<bool>("accounting");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("signal");

    // Values hold blanks, and a blank-holding value may look like another key.
    QTest::newRow("scontrol, failed")
        << QByteArray("JobId=7 JobName=zel-ab UserId=root(0) JobState=FAILED "
                      "Reason=NonZeroExitCode Dependency=(null) ExitCode=41:0 "
                      "WorkDir=/srv/zel work/x JobState=COMPLETED StdOut=/srv/zel work/x/job.log\n")
        << false << "FAILED" << 41 << 0;
    // ExitCode holds the code and the signal with a colon between them, so 0:125 means code 0 and
    // signal 125.
    QTest::newRow("scontrol, out of memory")
        << QByteArray("JobId=8 JobName=zel-cd JobState=OUT_OF_MEMORY Reason=OutOfMemory "
                      "ExitCode=0:125 BatchHost=n1\n")
        << false << "OUT_OF_MEMORY" << 0 << 125;
    // The fields are separated by bars here. The state is only the first word, so "CANCELLED by 0"
    // becomes CANCELLED, and 0:15 gives signal 15.
    QTest::newRow("sacct, cancelled by a user")
        << QByteArray("CANCELLED by 0|0:15|n2\n") << true << "CANCELLED" << 0 << 15;
}

void TestZelBuilddUnits::slurmJobStates()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, accounting);
    QFETCH(QString, state);
    QFETCH(int, exitCode);
    QFETCH(int, signal);

    const auto job = accounting ? SlurmRunner::parseAccountingLine(line)
                                : SlurmRunner::parseJobLine(line);
    // Has to come before the comparisons, which read through the optional result.
    QVERIFY(job);
    QCOMPARE(job->state, state);
    QCOMPARE(job->exitCode, exitCode);
    QCOMPARE(job->signal, signal);
    // An error message from the tool must not be taken for a job with empty fields.
    QVERIFY(!SlurmRunner::parseJobLine("slurm_load_jobs error: Invalid job id specified"));
}

// Needs only the class declaration above, so a slot may still be defined after it.
QTEST_GUILESS_MAIN(TestZelBuilddUnits)
// Disk the service holds for a user beside the uploads (a build's files while they are
// copied) leaves that much less for the uploads, and the uploads less for it.
void TestZelBuilddUnits::heldRoomCountsOnTheQuotaButIsNoUpload()
{
    const qint64 mebibyte = 1 << 20;
    // alice already stores 40 MiB and everyone else nothing. The quota is 100 MiB for each owner,
    // and the last argument allows one upload at a time.
    zelbuildd::UploadLedger ledger(
        [mebibyte](const QString& owner) { return owner == "alice" ? 40 * mebibyte : 0; },
        100 * mebibyte, 1);
    // 40 stored and 40 held make 80 of 100 MiB. That is why 21 more are refused on the next check.
    auto room = ledger.holdRoom("alice", 40 * mebibyte);
    QVERIFY(room);
    QVERIFY(!ledger.holdRoom("alice", 21 * mebibyte));
    zelbuildd::UploadLedger::Refusal refusal;
    // Succeeds although room is already held, so held room does not use up the one upload allowed.
    auto upload = ledger.hold("alice", mebibyte, &refusal);
    QVERIFY(upload);
    // 100 - 40 stored - 40 held - 1 for the upload itself leaves 19. Growing to 21 would need 101
    // in all and is refused.
    QCOMPARE(upload->remaining(), 19 * mebibyte);
    QVERIFY(!upload->growTo(21 * mebibyte));
    // One more MiB would fit the quota, so the refusal must name the number of uploads.
    QVERIFY(!ledger.hold("alice", mebibyte, &refusal));
    QCOMPARE(refusal, zelbuildd::UploadLedger::Refusal::TooManyUploads);
    // bob stores nothing and gets the whole quota, whatever alice holds. The result is not kept.
    QVERIFY(ledger.holdRoom("bob", 100 * mebibyte));
    // Letting go of the handle gives the 40 MiB back. The upload can then grow to 59, which makes
    // 99 with the stored 40 and leaves exactly 1 MiB: one byte more is refused.
    room.reset();
    QVERIFY(upload->growTo(59 * mebibyte));
    QVERIFY(!ledger.holdRoom("alice", mebibyte + 1));
    upload.reset();
    // With the upload gone as well, 40 and 60 fill the quota exactly, which is still allowed.
    QVERIFY(ledger.holdRoom("alice", 60 * mebibyte));
}

#include "tst_zel_buildd_units.moc"
